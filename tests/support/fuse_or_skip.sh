# Sourced by the tests that mount FUSE folders, after setting skip_label
# ("MOUNT TESTS", "SHARE TESTS"): where this machine cannot mount them, says
# so in one loud line and exits 77, which ctest counts as skipped.
skip() {
  echo "$skip_label DID NOT RUN: $*"
  exit 77
}
[ -c /dev/fuse ] || skip "this machine has no /dev/fuse"
if [ "$(id -u)" -ne 0 ]; then
  command -v fusermount3 >/dev/null || skip "not root, and no fusermount3 to mount as a user"
elif [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
  skip "/dev/fuse cannot be opened here"
fi
