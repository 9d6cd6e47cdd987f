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
# adds must succeed.
#
# Usage: sshfs_test.sh TOOL
# Where this machine cannot mount FUSE folders or has no ssh server or sshfs,
# says so in one loud line and exits 77, which ctest counts as skipped.
# SSHFS_OPTIONS adds mount options (e.g. "-o cache=no") for experiments.
set -uo pipefail
tool=$(realpath "$1")

skip() {
  echo "SHARE TESTS DID NOT RUN: $*"
  exit 77
}
[ -c /dev/fuse ] || skip "this machine has no /dev/fuse"
if [ "$(id -u)" -ne 0 ]; then
  command -v fusermount3 >/dev/null || skip "not root, and no fusermount3 to mount as a user"
elif [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
  skip "/dev/fuse cannot be opened here"
fi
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

# ---- two clients: 40 adds each through the two mounts at once ----
b=two.pq
adder() {  # MOUNT FIRST LAST: adds files FIRST..LAST, logging each outcome
  local m=$1 i
  for i in $(seq "$2" "$3"); do
    if pq add "$work/$m/$b" "$work/files/f$i.txt" >>"$work/$m.err" 2>&1; then
      echo "f$i.txt" >>"$work/$m.done"
    else
      echo "f$i.txt" >>"$work/$m.failed"
    fi
  done
}
: >"$work/m1.done" >"$work/m2.done" >"$work/m1.failed" >"$work/m2.failed"
adder m1 1 40 &
p1=$!
adder m2 41 80 &
p2=$!
wait "$p1" "$p2"
done_count=$(cat "$work/m1.done" "$work/m2.done" | wc -l)
echo "two clients: $done_count of 80 adds succeeded ($(wc -l <"$work/m1.done") through m1, $(wc -l <"$work/m2.done") through m2)"
if [ -s "$work/m1.failed" ] || [ -s "$work/m2.failed" ]; then
  echo "two clients: why adds failed (distinct messages):"
  sort "$work/m1.err" "$work/m2.err" | sed -E 's/f[0-9]+\.txt/fN.txt/g' | sort | uniq -c | sed 's/^/  /'
fi
sleep 1
if [ -e "$work/share/${b}1" ]; then bad "two clients: a work file is left"; else ok "two clients: no work file is left"; fi
left=$(find "$work/share" -mindepth 1 -maxdepth 1 ! -name seq.pq ! -name "$b" -printf '%f ')
[ -z "$left" ] && ok "two clients: no other file is left in the folder" || bad "two clients: left in the folder: $left"
if [ -e "$work/share/$b" ] && pq check "$work/share/$b" >/dev/null 2>&1; then
  ok "two clients: the archive is sound"
  held=$(names "$work/share/$b" | LC_ALL=C sort)
  want=$(cat "$work/m1.done" "$work/m2.done" | LC_ALL=C sort)
  if [ "$held" = "$want" ]; then
    ok "two clients: nothing lost: the archive holds exactly the files of the adds that succeeded"
  else
    bad "two clients: the archive and the successful adds differ: $(diff <(echo "$held") <(echo "$want") | tr '\n' ' ')"
  fi
  mkdir -p "$work/out2"
  pq extract "$work/share/$b" "$work/out2" >/dev/null 2>&1
  same=1
  for f in $want; do cmp -s "$work/files/$f" "$work/out2/$f" || same=0; done
  [ "$same" = 1 ] && ok "two clients: every stored file equals its original" || bad "two clients: stored files differ"
else
  bad "two clients: the archive is missing or damaged: $(pq check "$work/share/$b" 2>&1 | head -3)"
fi
if [ "$done_count" -ge 72 ]; then ok "two clients: at least 90 % of the adds succeeded"; else bad "two clients: only $done_count of 80 adds succeeded"; fi

echo "share tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
