# Sourced by scripts/package.sh and packaging/cpack_all.sh: the one time every package carries
# (its files' times, the Windows program's and installer's time stamps), so that the same source
# makes the same bytes whenever it is built. SOURCE_DATE_EPOCH (seconds since 1970, UTC), when
# the caller gives none, is the time of the last commit of this source's git repository, or,
# where the source is no git work tree (an unpacked release), the modification time of the file
# VERSION. Exported, with the time zone and the locale that the tools' output must not depend
# on: a zip entry's and a cabinet file's time are local times.
#
#   source_date_epoch SOURCE_DIR
source_date_epoch() {
  local source_dir
  source_dir=$(realpath "$1")
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    if [ -e "$source_dir/.git" ]; then
      SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct) || {
        echo "cannot read the time of the last commit of $source_dir with git;" \
          "give the packages' time as SOURCE_DATE_EPOCH" >&2
        return 1
      }
    else
      SOURCE_DATE_EPOCH=$(stat -c %Y "$source_dir/VERSION")
    fi
  fi
  if ! [[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]]; then
    echo "SOURCE_DATE_EPOCH is a number of seconds since 1970, not '$SOURCE_DATE_EPOCH'" >&2
    return 1
  fi
  export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
}
