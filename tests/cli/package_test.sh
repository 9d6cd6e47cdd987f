#!/usr/bin/env bash
# Installs Pelquor from a build tree into a scratch prefix, then builds the
# two examples against the installed files only, once with CMake's
# find_package and once with pkg-config, and runs them on a small archive.
# With --installed, the prefix is one where Pelquor already is (the Debian
# packages unpacked into a scratch root, for instance).
# Usage: package_test.sh BUILD_DIR SOURCE_DIR CC CXX [EXTRA_FLAGS]
#        package_test.sh --installed PREFIX SOURCE_DIR CC CXX [EXTRA_FLAGS]
set -euo pipefail
installed=""
if [ "$1" = --installed ]; then installed=$2; shift 2; set -- "" "$@"; fi
build=$1 src=$2 cc=$3 cxx=$4 extra=${5:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/pq-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -n "$installed" ]; then
  prefix=$installed
else
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/install.log"
fi

# What the package holds.
libdir=$(dirname "$(find "$prefix" -name 'libpelquor.so.1' -print -quit)")
[ -n "$libdir" ] || fail "libpelquor.so.1 not installed"
for f in "$prefix/include/pelquor.h" "$prefix/include/pelquor.hpp" "$prefix/bin/pelquor" \
         "$libdir/libpelquor.so" "$libdir/libpelquor_core.a" \
         "$libdir/cmake/pelquor/pelquorConfig.cmake" "$libdir/cmake/pelquor/pelquorConfigVersion.cmake" \
         "$libdir/pkgconfig/pelquor.pc" "$libdir/pkgconfig/pelquor-cxx.pc"; do
  [ -e "$f" ] || fail "not installed: $f"
done
soname=$(objdump -p "$libdir/libpelquor.so" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libpelquor.so.1" ] || fail "SONAME is '$soname'"
# The installed headers stand alone: nothing outside the prefix is included.
grep -h '#include "' "$prefix/include/pelquor.h" "$prefix/include/pelquor.hpp" && fail "a header includes a private header"

# A small archive, made by the installed tool.
mkdir -p "$work/data"
printf 'first file\n' >"$work/data/one.txt"
printf '\000\001\002' >"$work/data/two.bin"
: >"$work/data/empty"
"$prefix/bin/pelquor" add "$work/demo.pq" "$work/data/one.txt" "$work/data/two.bin" "$work/data/empty"

expect_list="$work/demo.pq: 3 entries
0 11 one.txt
1 3 two.bin
2 0 empty"

run_examples() {  # directory holding list and tour, what built them
  local bin=$1 how=$2
  local got
  got=$("$bin/list" "$work/demo.pq") || fail "$how: list failed"
  [ "$got" = "$expect_list" ] || fail "$how: list printed:
$got"
  local out="$work/out-$how"
  mkdir -p "$out"
  rm -f "$work/tour-$how.pq"
  got=$("$bin/tour" "$work/tour-$how.pq" "$out" "$work/data/two.bin" "$work/data/one.txt") || fail "$how: tour failed"
  local want="added 2 files
entry two.bin: 3 bytes at offset 4
entry one.txt: 11 bytes at offset 19
fetched entry 0 (two.bin) into $out
after encrypt and decrypt: sound, 2 entries
as expected: $work/tour-$how.pq.missing: cannot open: no such file (open)"
  [ "$got" = "$want" ] || fail "$how: tour printed:
$got"
  cmp "$out/two.bin" "$work/data/two.bin" || fail "$how: fetched file differs"
  # The archive the C++ host made is one the tool reads.
  [ "$("$prefix/bin/pelquor" count "$work/tour-$how.pq")" = 2 ] || fail "$how: tool cannot read the tour's archive"
  echo "$how: both examples built and ran"
}

# 1. CMake, find_package(pelquor).
cmake -S "$src/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $extra" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror $extra" \
  -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$work/cmake.log" || { cat "$work/cmake.log"; fail "find_package configure"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package build"; }
run_examples "$work/cmake" find_package

# 2. pkg-config, through the examples' Makefile.
[ "$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion pelquor)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/pelquor.pc")" ] ||
  fail "pkg-config cannot read pelquor.pc"
mkdir -p "$work/pc"
make -s -C "$work/pc" -f "$src/examples/Makefile" PKG_CONFIG_PATH="$libdir/pkgconfig" CC="$cc" CXX="$cxx" \
  CFLAGS="-Wall -Wextra -Werror $extra" CXXFLAGS="-Wall -Wextra -Werror $extra" LDFLAGS="$extra" \
  >"$work/pc.log" 2>&1 || { cat "$work/pc.log"; fail "pkg-config build"; }
LD_LIBRARY_PATH="$libdir" run_examples "$work/pc" pkg-config
# The pkg-config build really links the installed shared library.
LD_LIBRARY_PATH="$libdir" ldd "$work/pc/list" | grep "$libdir/libpelquor.so.1" >/dev/null || fail "list does not use the installed library"
