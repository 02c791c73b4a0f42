# Sourced by the checks of the Debian package (deb_test.sh here, and tests/systemd/checks.sh
# inside the booted container): where the package puts the service, and how a check counts a
# failure.

readonly unit=quorvanCertification.service
readonly unit_file=/lib/systemd/system/$unit
readonly wants_link=/etc/systemd/system/multi-user.target.wants/$unit
readonly helper_state=/var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also
readonly program_dir=/opt/quorvanCert
readonly key_file=$program_dir/mirtasolvend.tbl

. "$(dirname "${BASH_SOURCE[0]}")/failures.sh"
