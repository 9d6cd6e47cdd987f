#!/usr/bin/env bash
# Release packages of Pelquor, written into build/packages/:
#
#   pelquor-VERSION-win32.zip   for authors of Windows host programs:
#                               PELQUOR.dll (i686), pelquor.h, PELQUOR.def,
#                               libPELQUOR.dll.a (mingw), PELQUOR.lib (MSVC-style
#                               linkers), pelquor.exe, README.md, format.md,
#                               LICENSE, the C# and Pascal declarations
#                               (Pelquor.cs, pelquor.pas), hosts.md
#   *.deb                       libpelquor1, libpelquor-dev, pelquor and
#                               python3-pelquor
#
#   scripts/package.sh [build]  builds both kinds
#   scripts/package.sh test     builds them, then tests what they hold
#                               (tests/package/test_packages.sh)
#
# The version is the one project(VERSION) sets in CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
out=build/packages

# The Debian changelog's date and the times of the files in the zip are
# those of the last commit, not of the build.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

cmake_version() {  # build dir: the version CMake read from project()
  sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$1/CMakeCache.txt"
}

# The Debian packages, built with Debian's build flags (hardening included)
# and installed under /usr.
build_debs() {
  local dir=build/pkg-linux
  echo "== packages: Debian packages in $dir"
  local cflags cxxflags ldflags
  cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  ldflags=$(dpkg-buildflags --get LDFLAGS)
  rm -rf "$dir/packages"
  CFLAGS=$cflags CXXFLAGS=$cxxflags LDFLAGS=$ldflags \
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DPELQUOR_DEBIAN=ON \
    -DPELQUOR_WERROR=ON -DPELQUOR_TESTS=OFF -DPELQUOR_BENCH=OFF -DPELQUOR_FUZZ=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && cpack -G DEB >cpack.log) || { cat "$dir/cpack.log"; return 1; }
  cp "$dir"/packages/*.deb "$out/"
}

# A C caller of pelquor.h on 32-bit Windows links against the stdcall names
# decorated with the size of the arguments (_add is __add@4), while the DLL
# exports them plain. The import libraries map one to the other; they are
# made from a .def listing the decorated names, which come from compiling
# the header itself, with the ordinals of api/pelquor.def.
write_decorated_def() {  # work dir, output .def
  local work=$1 def=$2
  awk '/^ *_[a-z]+ +@[0-9]+/ {printf "(void*)%s,\n", $1}' api/pelquor.def >"$work/exports.inc"
  printf '#include "pelquor.h"\nvoid* const pelquor_exports[] = {\n#include "exports.inc"\n};\n' >"$work/exports.c"
  i686-w64-mingw32-gcc -c -Iinclude -I"$work" "$work/exports.c" -o "$work/exports.o"
  {
    echo "; PELQUOR.dll, 32-bit: the 13 exports with their ordinals. Each is a"
    echo "; stdcall function exported under its plain name (_add); the name"
    echo "; listed here is the one a C caller links against (_add@4, the suffix"
    echo "; being the bytes of its arguments). Import libraries made from this"
    echo "; file with the kill-at option map the one to the other:"
    echo ";   llvm-dlltool -m i386 -k -d PELQUOR.def -l PELQUOR.lib"
    echo ";   i686-w64-mingw32-dlltool -k -d PELQUOR.def -l libPELQUOR.dll.a"
    echo "LIBRARY PELQUOR.dll"
    echo "EXPORTS"
    local sym plain ordinal
    i686-w64-mingw32-nm "$work/exports.o" | awk '$1 == "U" {print substr($2, 2)}' | while read -r sym; do
      plain=${sym%@*}
      ordinal=$(awk -v n="$plain" '$1 == n {print $2}' api/pelquor.def)
      [ -n "$ordinal" ] || { echo "no ordinal for $plain in api/pelquor.def" >&2; exit 1; }
      printf '    %-12s %s\n' "$sym" "$ordinal"
    done
  } >"$def"
  [ "$(grep -c '@[0-9]* *@' "$def")" = "$(grep -c '^ *_[a-z]* *@' api/pelquor.def)" ] ||
    { echo "the decorated .def does not list every export:"; cat "$def"; return 1; }
}

build_zip() {
  local dir=build/pkg-win32
  echo "== packages: the Windows zip in $dir"
  cmake --no-warn-unused-cli -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake \
    -DCMAKE_BUILD_TYPE=Release -DPELQUOR_WERROR=ON -DPELQUOR_TESTS=OFF -DPELQUOR_CLI=ON \
    -DPELQUOR_BENCH=OFF -DPELQUOR_FUZZ=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target pelquor pelquor_cli
  local version
  version=$(cmake_version "$dir")
  local stage=$dir/zip
  rm -rf "$stage" && mkdir -p "$stage/files" "$stage/work"
  local files=$stage/files
  cp "$dir/PELQUOR.dll" include/pelquor.h README.md docs/format.md docs/hosts.md LICENSE \
    bindings/csharp/Pelquor.cs bindings/pascal/pelquor.pas "$files/"
  # The DLL keeps its symbol table: the tests read the export behind each
  # ordinal by name. The program needs none.
  i686-w64-mingw32-strip --strip-all -o "$files/pelquor.exe" "$dir/cli/pelquor.exe"
  write_decorated_def "$stage/work" "$files/PELQUOR.def"
  i686-w64-mingw32-dlltool -k -d "$files/PELQUOR.def" -D PELQUOR.dll -l "$files/libPELQUOR.dll.a"
  llvm-dlltool -m i386 -k -d "$files/PELQUOR.def" -D PELQUOR.dll -l "$files/PELQUOR.lib"
  local zip=pelquor-$version-win32.zip
  rm -f "$out/$zip"
  touch -d "@$SOURCE_DATE_EPOCH" "$files"/*
  (cd "$files" && LC_ALL=C zip -q -X -D "$root/$out/$zip" $(LC_ALL=C ls))
  echo "built $out/$zip"
}

build_all() {
  scripts/install-deps.sh
  rm -rf "$out" && mkdir -p "$out"
  build_debs
  build_zip
  echo "== packages in $out:"
  (cd "$out" && ls -l)
}

case ${1:-build} in
  build)
    build_all
    ;;
  test)
    build_all
    bash tests/package/test_packages.sh "$out" build/pkg-linux
    ;;
  *)
    echo "usage: $0 [build|test]" >&2
    exit 2
    ;;
esac
