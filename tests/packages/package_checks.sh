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

# The program's own /ACTION (install or uninstall) beside the installed package: it refuses,
# saying why, and neither hides nor removes what the package installed (the unit and its
# enabling link stay as they were).
expect_refused_beside_package() {  # ACTION
  local action=$1 said
  if said=$("$program_dir/quorvanCert" "/$action" /silent 2>&1); then
    fail "/$action succeeded beside the package: $said"
  fi
  [[ "$said" == *"with the unit \"$unit_file\" of the Debian package quorvancert"* ]] ||
    fail "/$action does not say that the package installed the service: [$said]"
  if [ -e "/etc/systemd/system/$unit" ] || [ -L "/etc/systemd/system/$unit" ]; then
    fail "/$action left /etc/systemd/system/$unit behind"
  fi
  expect_eq "the package's enabling link after /$action" "$unit_file" "$(readlink "$wants_link")"
}
