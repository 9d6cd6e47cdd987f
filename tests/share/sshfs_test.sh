#!/usr/bin/env bash
# Archives on a network share: one folder served by an ssh server on
# 127.0.0.1 (started here, with keys made for this run only) and mounted
# twice with sshfs, as two machines would mount it. Such a share offers less
# than a local disk: no rename that refuses an existing name, no inode
# numbers that stay with a file under another name, and locks taken through
# one mount that the other never sees.
#
# One client: every changing command, one after another, through one mount:
# each must succeed, leave no work file, and the archive must hold exactly
# what the commands put there (compared byte for byte with the files).
# Two clients: one program adds 40 files through each mount at the same
# time: nothing may be lost (the archive holds exactly the files of the adds
# that reported success), no work file may stay, and at least 90 % of the
# adds must succeed. The same for two programs through one mount.
#
# The adds run through the tool, and once more through the library's exports
# (a Python host loading libpelquor.so).
#
# Usage: sshfs_test.sh TOOL LIBRARY
# Where this machine cannot mount FUSE folders or has no ssh server or sshfs,
# says so in one loud line and exits 77, which ctest counts as skipped.
# SSHFS_OPTIONS adds mount options (e.g. "-o cache=no") for experiments.
set -uo pipefail
tool=$(realpath "$1")
library=$(realpath "$2")

skip_label="SHARE TESTS"
source "$(dirname "$0")/../support/fuse_or_skip.sh"
sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd" ] || skip "no ssh server (Debian's openssh-server)"
command -v sshfs >/dev/null || skip "no sshfs (Debian's sshfs)"
command -v ssh-keygen >/dev/null || skip "no ssh-keygen (Debian's openssh-client)"

work=$(mktemp -d "${TMPDIR:-/tmp}/pq-share.XXXXXX")
chmod 755 "$work"
mounts=()
sshd_pid=
cleanup() {
  local m
  for m in "${mounts[@]}"; do
    if mountpoint -q "$m" 2>/dev/null; then fusermount3 -u -z "$m" 2>/dev/null || umount -l "$m" 2>/dev/null; fi
  done
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null; fi
  cd / && [ -n "${PQ_SHARE_KEEP:-}" ] && echo "kept: $work" || rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAILED: $*"; }
t() { timeout 60 "$@"; }
pq() { t "$tool" "$@"; }

# ---- the server and the two mounts ----
mkdir -p "$work/keys" "$work/share" "$work/m1" "$work/m2" "$work/files"
ssh-keygen -q -t ed25519 -N '' -f "$work/keys/host" || skip "ssh-keygen failed"
ssh-keygen -q -t ed25519 -N '' -f "$work/keys/client" || skip "ssh-keygen failed"
cp "$work/keys/client.pub" "$work/keys/authorized"
# The server wants its privilege separation directory even when it runs as
# an ordinary user.
[ "$(id -u)" -eq 0 ] && mkdir -p /run/sshd
port=
start_sshd() {  # on a free port picked at random; tries a few
  local try
  for try in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    cat >"$work/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $work/keys/host
AuthorizedKeysFile $work/keys/authorized
PidFile $work/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
CONF
    "$sshd" -D -e -f "$work/sshd_config" >/dev/null 2>"$work/sshd.log" &
    sshd_pid=$!
    local i
    for i in $(seq 50); do
      if grep -q "Server listening" "$work/sshd.log" 2>/dev/null; then return 0; fi
      kill -0 "$sshd_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$sshd_pid" 2>/dev/null
    wait "$sshd_pid" 2>/dev/null
    sshd_pid=
  done
  return 1
}
start_sshd || { cat "$work/sshd.log"; bad "the ssh server would not start"; exit 1; }
for m in m1 m2; do
  mounts+=("$work/$m")
  # shellcheck disable=SC2086
  if ! t sshfs -p "$port" -o IdentityFile="$work/keys/client" -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null -o BatchMode=yes ${SSHFS_OPTIONS:-} \
      "$(id -un)@127.0.0.1:$work/share" "$work/$m"; then
    bad "sshfs could not mount the share at $m"
    exit 1
  fi
done
echo "share: $work/share served on 127.0.0.1:$port, mounted at m1 and m2 ${SSHFS_OPTIONS:-}"

# Files to store: text, random bytes, an empty file.
for i in $(seq 1 80); do printf 'file %s\n%s\n' "$i" "$(head -c $((i * 37)) /dev/urandom | base64 -w0)" >"$work/files/f$i.txt"; done
head -c 300000 /dev/urandom >"$work/files/big.bin"
: >"$work/files/empty"

# names ARCHIVE: the archive's entry names, one a line, in order.
names() { pq list "$1" | sed -E 's/^ *[0-9]+ +[0-9]+ +//'; }
no_work_file() { [ ! -e "$1"1 ] && [ ! -e "$work/share/$(basename "$1")1" ]; }

# ---- one client: every changing command through one mount ----
a="$work/m1/seq.pq"
calls=0 good=0
run() {  # DESCRIPTION COMMAND...: one call, which must succeed and leave no work file
  local what=$1
  shift
  calls=$((calls + 1))
  if "$@" >"$work/out" 2>&1; then
    if no_work_file "$a"; then
      good=$((good + 1))
    else
      bad "$what: a work file is left: $(ls -la "$work/share")"
    fi
  else
    bad "$what: $(cat "$work/out")"
  fi
}
for i in $(seq 1 10); do run "add f$i" pq add "$a" "$work/files/f$i.txt"; done
run "add big" pq add "$a" "$work/files/big.bin"
run "remove 3" pq remove "$a" 3
run "insert at 0" pq insert "$a" 0 "$work/files/empty"
mkdir -p "$work/dir" && cp "$work/files/f20.txt" "$work/files/f21.txt" "$work/dir/"
run "pack" pq pack "$a" "$work/dir"
run "encrypt" pq encrypt "$a" 77
run "decrypt" pq decrypt "$a" 77
mkdir -p "$work/out1"
run "extract" pq extract "$a" "$work/out1"
run "check" pq check "$a"
expected="empty
f1.txt
f2.txt
f3.txt
f5.txt
f6.txt
f7.txt
f8.txt
f9.txt
f10.txt
big.bin
f20.txt
f21.txt"
if [ "$(names "$a" | LC_ALL=C sort)" = "$(echo "$expected" | LC_ALL=C sort)" ] && [ "$(names "$a" | head -1)" = empty ]; then
  ok "one client: the archive holds the entries of every call, in order"
else
  bad "one client: entries are $(names "$a" | tr '\n' ' ')"
fi
same=1
for f in $expected; do
  src="$work/files/$f"
  [ -e "$src" ] || src="$work/dir/$f"
  cmp -s "$src" "$work/out1/$f" || { same=0; echo "differs: $f"; }
done
[ "$same" = 1 ] && ok "one client: every extracted file equals its original"
# The same archive seen through the other mount.
if cmp -s "$work/m1/seq.pq" "$work/m2/seq.pq" && cmp -s "$work/m1/seq.pq" "$work/share/seq.pq"; then
  ok "one client: both mounts and the server's folder show the same archive"
else
  bad "one client: the mounts disagree about the archive"
fi
echo "one client: $good of $calls calls succeeded"
[ "$good" = "$calls" ] && ok "one client: every call succeeded and left no work file"

# ---- 40 adds by each of two programs at once ----
adder() {  # ARCHIVE MOUNT FIRST LAST: adds files FIRST..LAST through MOUNT with the tool, logging each outcome
  local arc=$1 m=$2 i
  for i in $(seq "$3" "$4"); do
    if pq add "$work/$m/$arc" "$work/files/f$i.txt" >>"$work/$arc.$3.err" 2>&1; then
      echo "f$i.txt" >>"$work/$arc.done"
    else
      echo "f$i.txt" >>"$work/$arc.failed"
    fi
  done
}
host_adder() {  # the same through the exports: _add returns the size, or below 0 on failure
  timeout 300 python3 - "$library" "$work/$2/$1" "$work/files" "$3" "$4" "$work/$1.done" "$work/$1.failed" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib._set.restype = lib._add.restype = ctypes.c_double
lib._set.argtypes = lib._add.argtypes = [ctypes.c_char_p]
lib._set(sys.argv[2].encode())
for i in range(int(sys.argv[4]), int(sys.argv[5]) + 1):
    name = "f%d.txt" % i
    ok = lib._add(("%s/%s" % (sys.argv[3], name)).encode()) >= 0
    with open(sys.argv[6] if ok else sys.argv[7], "a") as log:
        log.write(name + "\n")
PY
}
# at_once WHO ARCHIVE MOUNT MOUNT [ADDER]: one program adds f1-f40 through
# the first mount, another f41-f80 through the second; then nothing may be
# lost, no work file or other file may be left, and 90 % of the adds must
# succeed.
at_once() {
  local who=$1 arc=$2 add=${5:-adder}
  : >"$work/$arc.done"
  : >"$work/$arc.failed"
  "$add" "$arc" "$3" 1 40 &
  local p1=$!
  "$add" "$arc" "$4" 41 80 &
  local p2=$!
  wait "$p1" "$p2"
  local n
  n=$(wc -l <"$work/$arc.done")
  echo "$who: $n of 80 adds succeeded"
  if [ -s "$work/$arc.failed" ]; then
    echo "$who: why adds failed (distinct messages):"
    cat "$work/$arc".*.err 2>/dev/null | sed -E "s|$work/||g; s/f[0-9]+\.txt/fN.txt/g" | sort | uniq -c | sed 's/^/  /'
  fi
  if [ -e "$work/share/${arc}1" ]; then bad "$who: a work file is left"; else ok "$who: no work file is left"; fi
  local left
  left=$(find "$work/share" -mindepth 1 -maxdepth 1 ! -name '*.pq' -printf '%f ')
  if [ -z "$left" ]; then ok "$who: no other file is left in the folder"; else bad "$who: left in the folder: $left"; fi
  if [ -e "$work/share/$arc" ] && pq check "$work/share/$arc" >/dev/null 2>&1; then
    ok "$who: the archive is sound"
    local held want
    held=$(names "$work/share/$arc" | LC_ALL=C sort)
    want=$(LC_ALL=C sort "$work/$arc.done")
    if [ "$held" = "$want" ]; then
      ok "$who: nothing lost: the archive holds exactly the files of the adds that succeeded"
    else
      bad "$who: the archive and the successful adds differ: $(diff <(echo "$held") <(echo "$want") | tr '\n' ' ')"
    fi
    mkdir -p "$work/out.$arc"
    pq extract "$work/share/$arc" "$work/out.$arc" >/dev/null 2>&1
    local same=1 f
    for f in $want; do cmp -s "$work/files/$f" "$work/out.$arc/$f" || same=0; done
    if [ "$same" = 1 ]; then ok "$who: every stored file equals its original"; else bad "$who: stored files differ"; fi
  else
    bad "$who: the archive is missing or damaged: $(pq check "$work/share/$arc" 2>&1 | head -3)"
  fi
  if [ "$n" -ge 72 ]; then ok "$who: at least 90 % of the adds succeeded"; else bad "$who: only $n of 80 adds succeeded"; fi
}
# Two machines: each program through a mount of its own, whose locks the
# other never sees.
at_once "two clients" two.pq m1 m2
# Two programs of one machine through one mount, where locks are seen.
at_once "one client, two programs" one.pq m1 m1
# Two machines again, the programs calling the library's exports. A library
# built with sanitizers cannot be loaded into a host that was not.
if ldd "$library" 2>/dev/null | grep -q 'lib[atu]san'; then
  echo "the library's exports not driven: $library is built with sanitizers"
else
  at_once "two clients, library" lib.pq m1 m2 host_adder
fi

echo "share tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
