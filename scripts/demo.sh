#!/usr/bin/env bash
# A short tour of the pelquor tool on a generated directory, in a scratch
# directory that is removed afterwards. Exits non-zero when any step does
# not do what it shows. Usage: scripts/demo.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
case $build in /*) ;; *) build=$root/$build ;; esac
tool=$build/cli/pelquor
[ -x "$tool" ] || { echo "demo: no tool at $tool (build first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pelquor-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

step() { printf '\n$ pelquor %s\n' "$*"; "$tool" "$@"; }
fail() { echo "demo: FAILED: $*" >&2; exit 1; }

# A small directory to pack: text, a binary file, an empty file.
mkdir photos
printf 'Beach, August.\n' >photos/notes.txt
seq 1 2000 >photos/numbers.txt
head -c 4096 /dev/urandom >photos/random.bin
: >photos/empty
printf 'a late addition\n' >late.txt

echo "== pelquor $("$tool" --version | cut -d' ' -f2) demo in $work"
step pack -v album.pq photos
step list album.pq
step count album.pq
[ "$("$tool" count album.pq)" = 4 ] || fail "count"
step find album.pq numbers.txt
n=$("$tool" find album.pq numbers.txt)

mkdir one
step fetch -v album.pq "$n" one
cmp one/numbers.txt photos/numbers.txt || fail "fetch"

mkdir all
step extract -v album.pq all/
diff -r photos all >/dev/null || fail "extract"
echo "(extracted files are identical to the originals)"

step add -v album.pq late.txt
step insert -v album.pq 0 late.txt
step remove -v album.pq 0
step list album.pq
[ "$("$tool" count album.pq)" = 5 ] || fail "add/insert/remove"

cp album.pq before.pq
step encrypt album.pq 1234
cmp -s album.pq before.pq && fail "encrypt left the archive as it was"
echo "(check after encrypt, expected to fail:)"
if "$tool" check album.pq; then fail "check of a scrambled archive"; fi
step decrypt album.pq 1234
cmp album.pq before.pq || fail "decrypt"
echo "(decrypt restored the archive byte for byte)"
step check album.pq

echo
echo "(an error, expected: exit status 1 and one line on stderr)"
set +e
"$tool" list missing.pq 2>&1
status=$?
set -e
[ "$status" = 1 ] || fail "error status $status"
echo "exit status $status"
echo
echo "== demo passed"
