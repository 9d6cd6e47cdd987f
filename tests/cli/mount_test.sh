#!/usr/bin/env bash
# 'pelquor mount' on this machine's FUSE, looked at as any program looks at a
# folder: ls, stat, cat and cmp against the extracted files, reads at random
# offsets and through a mapping (Python), the entries left out, changes made
# through the tool while mounted, unmounting, and every error. Every command
# runs under a time limit, and every folder is unmounted at the end, whatever
# happened.
# Usage: mount_test.sh TOOL
# Where this machine cannot mount FUSE folders, says so in one loud line and
# exits 77, which ctest counts as skipped.
set -uo pipefail
tool=$(realpath "$1")

skip_label="MOUNT TESTS"
source "$(dirname "$0")/../support/fuse_or_skip.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/pq-mount.XXXXXX")
cd "$work" || exit 1
mounts=()
pids=()
cleanup() {
  local m p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  # Found by name in the mount table, never by a look into the folder: a
  # folder that stopped answering would hang the look.
  for m in "${mounts[@]}"; do
    if grep -qF " $m " /proc/mounts; then fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; fi
  done
  cd / && rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAILED: $*"; }
# expect DESCRIPTION COMMAND...: the command succeeds. Whatever looks into
# a folder runs under a time limit (t), so that a folder that stops
# answering fails the test instead of hanging it.
expect() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
t() { timeout 20 "$@"; }
pq() { t "$tool" "$@"; }
is_mounted() { t mountpoint -q "$1"; }
# mount_at DIR ARCHIVE: mounts in the background, as a person does.
mount_at() {
  mounts+=("$work/$1")
  pq mount "$2" "$1"
}
unmount() { t fusermount3 -u "$1"; }
# soon COMMAND...: the command succeeds within about 3 s. The folder follows a
# change within a second; a tool built with a thread checker walks the archive
# many times slower, so what follows a whole re-walk is given that long.
soon() {
  local i
  for i in 1 2 3 4 5 6 7 8 9 10 11 12; do "$@" && return 0; sleep 0.25; done
  "$@"
}
same_listing() {  # folder, expected names one per line (sorted)
  [ "$(t ls -A "$1" | LC_ALL=C sort)" = "$2" ]
}

# ---- the data ----
mkdir -p in out mnt
printf 'alpha\n' >in/a.txt
head -c 3000000 /dev/urandom >in/big.bin  # many of the kernel's reads
: >in/empty
printf 'hidden' >in/.hidden
printf 'made later\n' >extra.txt
pq pack clean.pq in/ >/dev/null && pq extract clean.pq out >/dev/null || { echo "cannot make the archive"; exit 1; }

# An archive with names no folder can hold, and a name twice (written by
# hand: the tool stores only names it can read back).
python3 - <<'PY'
import struct
entries = [("a.txt", b"first"), ("a/b", b"x"), ("..", b"y"), ("", b"z"), ("c:d", b"w"), ("a.txt", b"second"),
           ("ok", b"fine")]
with open("odd.pq", "wb") as f:
    f.write(struct.pack("<i", len(entries)))
    for name, data in entries:
        n = name.encode()
        f.write(bytes([len(n)]) + n + struct.pack("<i", len(data)) + data)
PY

# ---- the folder shows exactly the entries, with their bytes ----
if mount_at mnt clean.pq 2>mount.err && [ ! -s mount.err ]; then ok "mount returns once the folder is there"; else bad "mount: $(cat mount.err)"; fi
expect "the folder is a mount point" is_mounted mnt
expect "ls shows every entry" same_listing mnt "$(ls -A in | LC_ALL=C sort)"
archive_time=$(stat -c %Y clean.pq)
for f in a.txt big.bin empty .hidden; do
  got=$(t stat -c '%a %F %s %Y' "mnt/$f")
  want="444 $( [ -s "in/$f" ] && echo "regular file" || echo "regular empty file") $(stat -c %s "in/$f") $archive_time"
  if [ "$got" = "$want" ]; then ok "stat $f: $got"; else bad "stat $f: $got, expected $want"; fi
  expect "cmp $f" t cmp "mnt/$f" "out/$f"
done
[ "$(stat -c '%a %F' mnt)" = "555 directory" ] && ok "the folder is read-only" || bad "the folder: $(stat -c '%a %F' mnt)"
expect "cat of the large entry" t sh -c 'cat mnt/big.bin | cmp - out/big.bin'
expect "reads at random offsets, and a mapping, give the stored bytes" t python3 - <<'PY'
import mmap, os, random
want = open("out/big.bin", "rb").read()
fd = os.open("mnt/big.bin", os.O_RDONLY)
rng = random.Random(7)
for _ in range(300):
    at = rng.randrange(0, len(want) + 100)
    n = rng.choice([1, 7, 4096, 65536, 300000])
    assert os.pread(fd, n, at) == want[at:at + n], (at, n)
with open("mnt/big.bin", "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
    assert m[:] == want
    assert m[123457:123470] == want[123457:123470]
os.close(fd)
PY
if ! t touch mnt/new 2>/dev/null && ! t sh -c 'echo x >mnt/a.txt' 2>/dev/null && ! t rm -f mnt/a.txt 2>/dev/null &&
   t cmp -s mnt/a.txt out/a.txt; then ok "nothing can be written"; else bad "the folder took a write"; fi

# ---- changes through the tool show at the next look, and are never blocked ----
pq add clean.pq extra.txt >/dev/null
expect "an added entry shows" soon same_listing mnt "$(printf '%s\n' .hidden a.txt big.bin empty extra.txt)"
expect "with its bytes" soon t cmp mnt/extra.txt extra.txt
# An entry replaced under the same name: the new bytes, not what the kernel
# kept of the old ones, even where the new entry has the old one's place
# and size.
mkdir -p new newer
printf 'beta, longer\n' >new/a.txt
printf 'gamma, other\n' >newer/a.txt
t cat mnt/a.txt >/dev/null
pq remove clean.pq "$(pq find clean.pq a.txt)" && pq add clean.pq new/a.txt
expect "a replaced entry reads anew" soon t cmp mnt/a.txt new/a.txt
pq remove clean.pq "$(pq find clean.pq a.txt)" && pq add clean.pq newer/a.txt
expect "in the same place and of the same size too" soon t cmp mnt/a.txt newer/a.txt
# A file held open in the folder while the archive changes: the change goes
# through (a lock held by the folder would make it fail once the library
# has waited for it), and the open file keeps reading the archive as it was
# when it was opened.
t python3 - "$tool" <<'PY' && ok "a change while a file is open goes through; the open file reads as before" || bad "a change while a file is open"
import os, subprocess, sys
want = open("out/big.bin", "rb").read()
fd = os.open("mnt/big.bin", os.O_RDONLY)
assert os.pread(fd, 1000, 0) == want[:1000]
subprocess.run([sys.argv[1], "remove", "clean.pq", "0"], check=True, timeout=20)
assert os.pread(fd, len(want), 0) == want
os.close(fd)
PY
# What the kernel was given to keep (here the size, by stat) is taken back
# within a second of a change, though nothing asks the folder meanwhile.
t stat -c %s mnt/extra.txt >/dev/null
printf 'made later, and longer\n' >extra.txt
pq remove clean.pq "$(pq find clean.pq extra.txt)" && pq add clean.pq extra.txt >/dev/null
sleep 1
expect "a size the kernel kept is taken back within a second" test "$(t stat -c %s mnt/extra.txt)" = 23
pq encrypt clean.pq 77
expect "an encrypted archive shows an empty folder" soon same_listing mnt ""
pq decrypt clean.pq 77
expect "and its entries once decrypted" soon t cmp mnt/extra.txt extra.txt
rm -f clean.pq
expect "a missing archive shows an empty folder" soon same_listing mnt ""
mkfifo clean.pq
expect "so does a FIFO in its place, without a hang" soon same_listing mnt ""
rm clean.pq
pq pack clean.pq in/ >/dev/null
expect "and its entries again once it is back" soon same_listing mnt "$(ls -A in | LC_ALL=C sort)"
error_line=$(timeout 20 "$tool" mount clean.pq mnt 2>&1)
if [ $? -eq 1 ] && [ "$error_line" = "pelquor: mnt: cannot mount on: already a mount point" ] &&
   [ "$(grep -c " $work/mnt " /proc/mounts)" = 1 ]; then
  ok "a second mount on the folder is refused"
else
  bad "a second mount: $error_line"
fi

# An open file reads the version it was opened in, or fails: never another
# version's bytes, never fewer bytes given as all. Both archives hold one
# entry of 4 MiB at the same place.
mkdir -p ver four
head -c 4194304 /dev/zero | tr '\0' A >four/f && pq pack a.pq four/ >/dev/null
head -c 4194304 /dev/zero | tr '\0' Z >four/f && pq pack z.pq four/ >/dev/null
cp a.pq v.pq
mount_at ver v.pq
# read_changed.py CHANGE...: opens ver/f, reads 4 KiB, runs CHANGE, reads on
# to the end; passes when a read fails with EIO and every byte read before
# is the first version's.
cat >read_changed.py <<'PY'
import errno, os, subprocess, sys
fd = os.open("ver/f", os.O_RDONLY)
first = os.read(fd, 4096)
subprocess.run(sys.argv[1:], check=True, timeout=20)
got = first
try:
    while True:
        b = os.read(fd, 1 << 20)
        if not b:
            sys.exit(f"read to the end: {len(got)} bytes, {got.count(b'A')} of them A")
        got += b
except OSError as e:
    assert e.errno == errno.EIO, e
    assert got == bytes([got[0]]) * len(got), "two versions' bytes"
PY
expect "written over in place (cp): EIO, never the new bytes" t python3 read_changed.py cp z.pq v.pq
expect "a new open reads the new version" soon t sh -c 'tr -d Z <ver/f | cmp -s - /dev/null && [ "$(stat -c %s ver/f)" = 4194304 ]'
# (A version not read before, so that the kernel keeps none of its bytes.)
cp a.pq v.pq
expect "cut short (truncate): EIO, never a short read" t python3 read_changed.py truncate -s 1000000 v.pq
expect "and the folder is empty" soon same_listing ver ""
unmount ver
expect "fusermount3 -u unmounts" unmount mnt
if ! is_mounted mnt && [ -z "$(t ls -A mnt)" ]; then ok "the folder is empty again"; else bad "still mounted"; fi

# ---- names left out ----
mkdir -p odd
mount_at odd odd.pq 2>odd.err
expect "only the entries that can be files, the first of a name" same_listing odd "$(printf '%s\n' a.txt c:d ok)"
expect "the first entry of a name" test "$(t cat odd/a.txt)" = first
sort odd.err >odd.sorted
want_err=$(LC_ALL=C sort <<'EOF'
pelquor: odd.pq: entry 1 (a/b) is left out: its name cannot be a file's name
pelquor: odd.pq: entry 2 (..) is left out: its name cannot be a file's name
pelquor: odd.pq: entry 3 () is left out: its name cannot be a file's name
pelquor: odd.pq: entry 5 (a.txt) is left out: entry 0 has the same name
EOF
)
if [ "$(LC_ALL=C sort odd.err)" = "$want_err" ]; then ok "each left-out entry is named once"; else bad "stderr: $(cat odd.err)"; fi
expect "umount unmounts too" t umount odd

# ---- in the foreground until a signal ----
# Background jobs of a script ignore SIGINT, and a program that finds a
# signal ignored keeps it so: the command is started with SIGINT as a
# terminal gives it.
for sig in TERM INT; do
  mounts+=("$work/mnt")
  python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
    "$tool" mount -f clean.pq mnt &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do is_mounted mnt && break; sleep 0.05; done
  expect "-f: mounted" same_listing mnt "$(ls -A in | LC_ALL=C sort)"
  kill -s "$sig" "$pid"
  if timeout 20 tail --pid="$pid" -f /dev/null; then
    wait "$pid"
    status=$?
    if [ $status -eq 0 ] && ! is_mounted mnt; then ok "-f: SIG$sig unmounts, status 0"; else bad "-f: SIG$sig: status $status"; fi
  else
    bad "-f: SIG$sig did not end the command"
  fi
done

# In the foreground, why the folder shows empty is said once on stderr, and
# nothing when it shows the archive again.
mounts+=("$work/mnt")
"$tool" mount -f clean.pq mnt 2>fg.err &
pid=$!
pids+=("$pid")
for _ in $(seq 100); do is_mounted mnt && break; sleep 0.05; done
pq encrypt clean.pq 77
t ls mnt >/dev/null
sleep 0.6
t ls mnt >/dev/null
pq decrypt clean.pq 77
expect "-f: the archive shows again" same_listing mnt "$(ls -A in | LC_ALL=C sort)"
kill "$pid"
timeout 20 tail --pid="$pid" -f /dev/null
if [ "$(wc -l <fg.err)" = 1 ] && grep -q "^pelquor: clean.pq: .*; the folder is empty until it can be read$" fg.err; then
  ok "-f: said once: $(cat fg.err)"
else
  bad "-f: stderr: $(cat fg.err)"
fi

# ---- errors: status 1, one line, nothing mounted ----
printf '\005\000\000\000\001a' >damaged.pq
mkdir -p full && : >full/x
: >a-file
error_case() {  # what, expected text, arguments...
  local what=$1 text=$2
  shift 2
  local out status
  out=$(timeout 20 "$@" 2>&1)
  status=$?
  if [ $status -eq 1 ] && [ "$(wc -l <<<"$out")" = 1 ] && grep -qF -- "$text" <<<"$out" && ! grep -q " $work/" /proc/mounts; then
    ok "$what: $out"
  else
    bad "$what: status $status: $out"
  fi
}
error_case "a missing archive" "missing.pq: cannot open: no such file" "$tool" mount missing.pq mnt
error_case "a damaged archive" "damaged.pq: damaged archive" "$tool" mount damaged.pq mnt
error_case "a folder that is not empty" "full: cannot mount on: not empty" "$tool" mount clean.pq full
error_case "a missing folder" "nowhere: cannot mount on: no such directory" "$tool" mount clean.pq nowhere
error_case "a file for a folder" "a-file: cannot mount on: not a directory" "$tool" mount clean.pq a-file
if command -v unshare >/dev/null && [ "$(id -u)" -eq 0 ]; then
  # /dev as a system without FUSE has it.
  error_case "no /dev/fuse" "/dev/fuse: cannot mount: no such device" \
    unshare --mount sh -c 'mount -t tmpfs none /dev && exec "$0" mount clean.pq mnt' "$tool"
else
  bad "no /dev/fuse: cannot be tried here (needs root and unshare)"
fi

echo "mount tests: $passed passed, $failed failed"
[ $failed -eq 0 ]
