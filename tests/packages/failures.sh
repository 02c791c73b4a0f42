# Sourced by the package checks: how a check counts a failure. Each check goes on after a
# failure, so that one run names every fault it finds; the script's end turns the count into
# its exit status.

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # WHAT EXPECTED ACTUAL
  [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"
}
