#!/usr/bin/env bash
# A round trip of the pelquor tool under valgrind memcheck: pack, add, insert,
# list, find, fetch, extract (all and by pattern), cat, remove, encrypt,
# decrypt and check on a small tree (an empty file, a hidden file, one large
# enough for the kernel's copy), plus a few calls that fail. Every run must
# be free of memory errors and leaks and end with no file left open; the
# extracted files must equal the originals.
# Usage: scripts/valgrind.sh            (builds into build/valgrind)
#   PELQUOR_VALGRIND_BUILD   build directory
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELQUOR_VALGRIND_BUILD:-build/valgrind}
jobs=$(nproc 2>/dev/null || echo 2)

echo "== valgrind memcheck round trip"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQUOR_WERROR=ON -DPELQUOR_TESTS=OFF \
  -DPELQUOR_FUZZ=OFF -DPELQUOR_BENCH=OFF -DPELQUOR_CLI=ON >/dev/null
cmake --build "$build" -j "$jobs" --target pelquor_cli
tool=$(pwd)/$build/cli/pelquor

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out" "$work/one"
printf 'alpha' >"$work/in/a.txt"
: >"$work/in/empty"
printf 'hidden' >"$work/in/.dot"
head -c 200000 /dev/urandom >"$work/in/big.bin"
printf 'extra' >"$work/extra.txt"
mkdir -p "$work/withsub/sub"

runs=0
# memcheck CMD...: runs the tool under memcheck; fails on any memory error,
# leak or descriptor left open. EXPECT (0 or 1) is the exit status wanted.
memcheck() {
  local expect=$1; shift
  local log="$work/vg.$runs.log"
  runs=$((runs + 1))
  local status=0
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --track-fds=yes --log-file="$log" \
    "$tool" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
  if [ "$status" -eq 99 ] || grep -q "ERROR SUMMARY: [1-9]" "$log"; then
    echo "memcheck found errors in: pelquor $*"; cat "$log"; exit 1
  fi
  # Descriptors the tool opened itself and left open (inherited ones aside).
  local leaked
  leaked=$(awk '/Open file descriptor [0-9]+:/ {fd = $0; getline; if ($0 !~ /inherited from parent/) print fd}' "$log")
  if [ -n "$leaked" ]; then
    echo "files left open by: pelquor $*"; echo "$leaked"; exit 1
  fi
  if [ "$status" -ne "$expect" ]; then
    echo "pelquor $* exited $status, expected $expect"; cat "$work/stderr"; exit 1
  fi
}

arc="$work/test.pq"
memcheck 0 pack "$arc" "$work/in/"
memcheck 0 add "$arc" "$work/extra.txt"
memcheck 0 insert "$arc" 1 "$work/extra.txt"
memcheck 0 list "$arc"
memcheck 0 count "$arc"
memcheck 0 find "$arc" big.bin
memcheck 0 fetch "$arc" 0 "$work/one/"
memcheck 0 extract "$arc" "$work/out"
memcheck 0 extract "$arc" "$work/one" 'b*' '*.txt'
memcheck 0 cat "$arc" big.bin a.txt
cat "$work/in/big.bin" "$work/in/a.txt" | cmp - "$work/stdout"
memcheck 0 remove "$arc" 1
memcheck 0 encrypt "$arc" 77
memcheck 0 decrypt "$arc" 77
memcheck 0 check "$arc"
# Calls that fail: a missing file, a directory holding a subdirectory, an
# index beyond the entries, a damaged archive.
memcheck 1 add "$arc" "$work/no-such-file"
memcheck 1 pack "$arc" "$work/withsub/"
memcheck 1 remove "$arc" 99
printf '\x05\x00\x00\x00\x09abc' >"$work/damaged.pq"
memcheck 1 check "$work/damaged.pq"
memcheck 1 extract "$work/damaged.pq" "$work/out"
memcheck 1 extract "$arc" "$work/out" 'no-such-*'
memcheck 1 cat -i "$arc" 0 99

for f in a.txt empty .dot big.bin; do
  cmp "$work/in/$f" "$work/out/$f"
done
cmp "$work/extra.txt" "$work/out/extra.txt"
echo "valgrind: $runs runs of the pelquor tool under memcheck, no errors, no leaks, no files left open"
