#!/usr/bin/env bash
# Tests what the release packages hold, as their users meet it:
#   the Windows zip: exactly its files; the DLL's tables and version; a host
#   built MSVC-style against PELQUOR.lib with no C runtime and one built with
#   mingw against libPELQUOR.dll.a, calling the DLL under 32-bit Wine;
#   pelquor.exe under Wine with Windows paths, its archive read by the Linux
#   tool byte for byte;
#   the Debian packages: unpacked into a scratch root, the examples built
#   against them and run, the versions, the manual page, the completion,
#   lintian.
# Usage: tests/package/test_packages.sh PACKAGES_DIR LINUX_BUILD_DIR
# (scripts/package.sh test builds the packages and runs this.)
set -uo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
packages=$(cd "$1" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$2/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $2/CMakeCache.txt"; exit 1; }
major=${version%%.*}

. scripts/dll-checks.sh

work=$src/build/pkg-test
rm -rf "$work" && mkdir -p "$work"
passed=0 failed=0
# run_test NAME FUNCTION: a function's failure is reported and counted, and
# the other tests still run.
run_test() {
  echo "== $1"
  if ("$2") >"$work/$2.log" 2>&1; then
    passed=$((passed + 1))
    sed 's/^/   /' "$work/$2.log" | tail -n 4
    echo "ok: $1"
  else
    failed=$((failed + 1))
    sed 's/^/   /' "$work/$2.log" | tail -n 40
    echo "FAILED: $1"
  fi
}
fail() { echo "$*"; exit 1; }

# ---- Wine ----
# The Windows programs run under 32-bit Wine as scripts/windows.sh runs
# them; where it cannot be made to run, the tests that need it fail.
. scripts/wine-env.sh
wine_prepare || WINE=false
winpath() { local p; p=$(cd "$1" && pwd); echo "Z:${p//\//\\}"; }  # Wine's Z: is the Linux root
run_wine() { timeout 300 "$WINE" "$@"; }

# ---- what is unpacked once ----
zipfile=$packages/pelquor-$version-win32.zip
zipdir=$work/zip
debroot=$work/root
tool=$debroot/usr/bin/pelquor  # the Linux tool, from the Debian package
mkdir -p "$zipdir" "$debroot"
unzip -q "$zipfile" -d "$zipdir" || echo "cannot unzip $zipfile"
for deb in "$packages"/*.deb; do dpkg-deb -x "$deb" "$debroot"; done

# ---- the Windows zip ----

zip_holds_exactly_its_files() {
  local want got
  want=$(printf '%s\n' PELQUOR.dll pelquor.h PELQUOR.def libPELQUOR.dll.a PELQUOR.lib pelquor.exe README.md format.md \
    LICENSE Pelquor.cs pelquor.pas hosts.md | LC_ALL=C sort)
  got=$(unzip -Z1 "$zipfile" | LC_ALL=C sort)
  echo "$got" | tr '\n' ' '; echo
  [ "$got" = "$want" ] || fail "the zip holds:
$got
expected:
$want"
  cmp "$zipdir/pelquor.h" include/pelquor.h && cmp "$zipdir/format.md" docs/format.md &&
    cmp "$zipdir/LICENSE" LICENSE && cmp "$zipdir/Pelquor.cs" bindings/csharp/Pelquor.cs &&
    cmp "$zipdir/pelquor.pas" bindings/pascal/pelquor.pas && cmp "$zipdir/hosts.md" docs/hosts.md || fail "stale copies"
  i686-w64-mingw32-objdump -f "$zipdir/pelquor.exe" | grep -q "file format pei-i386" || fail "pelquor.exe is not i686"
  # pelquor.exe stands alone: nothing but system DLLs.
  local imports
  imports=$(i686-w64-mingw32-objdump -p "$zipdir/pelquor.exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')
  echo "pelquor.exe imports: $imports"
  [ "$imports" = "kernel32.dll msvcrt.dll " ] || fail "pelquor.exe imports $imports"
}

zip_dll_passes_the_table_checks() {
  check_dll "$zipdir/PELQUOR.dll" i686 && check_stdcall "$zipdir/PELQUOR.dll"
}

# The import libraries name the decorated symbols a C caller of pelquor.h
# uses, each bound to the DLL's plain export.
zip_import_libraries_map_the_decorated_names() {
  local name msvc mingw
  msvc=$(llvm-nm "$zipdir/PELQUOR.lib") && mingw=$(i686-w64-mingw32-nm "$zipdir/libPELQUOR.dll.a") || fail "nm"
  for name in _add@4 _count@0 _fetch@12 _size@8; do
    grep -q " T _$name\$" <<<"$msvc" || fail "PELQUOR.lib lacks _$name"
    grep -q " T _$name\$" <<<"$mingw" || fail "libPELQUOR.dll.a lacks _$name"
  done
  # Short import entries that strip the decoration: "__add@4" imports "_add".
  local entry
  entry=$(llvm-readobj "$zipdir/PELQUOR.lib" | awk '/^Symbol: __add@4$/ {on = 1} on && /Name type:/ {print; exit}')
  grep -q "undecorate" <<<"$entry" || fail "PELQUOR.lib does not undecorate __add@4: $entry"
  echo "both import libraries bind __add@4 and the rest to the plain exports"
}

versions_agree() {
  local res
  for f in PELQUOR.dll pelquor.exe; do
    res=$(python3 tests/package/version_resource.py "$zipdir/$f") || fail "$f has no version resource"
    echo "$f: $(tr '\n' ';' <<<"$res")"
    grep -qx "FileVersion(fixed) $version.0" <<<"$res" || fail "$f: fixed file version"
    grep -qx "ProductVersion(fixed) $version.0" <<<"$res" || fail "$f: fixed product version"
    grep -qx "FileVersion $version" <<<"$res" || fail "$f: FileVersion string"
    grep -qx "ProductVersion $version" <<<"$res" || fail "$f: ProductVersion string"
    grep -q "^FileDescription Pelquor ." <<<"$res" || fail "$f: no description"
    grep -qx "OriginalFilename $f" <<<"$res" || fail "$f: OriginalFilename"
    grep -qxF "LegalCopyright $(grep '^Copyright' LICENSE), MIT licence" <<<"$res" || fail "$f: LegalCopyright"
  done
  [ "$("$tool" --version)" = "pelquor $version" ] || fail "Linux tool: $("$tool" --version)"
  [ "$(run_wine "$zipdir/pelquor.exe" --version | tr -d '\r')" = "pelquor $version" ] || fail "pelquor.exe --version"
  local lib
  lib=$(find "$debroot" -name "libpelquor.so.$version")
  [ -n "$lib" ] || fail "no libpelquor.so.$version in the Debian packages"
  [ "$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')" = "libpelquor.so.$major" ] || fail "SONAME"
  local pcdir
  pcdir=$(dirname "$(find "$debroot" -name pelquor.pc)")
  [ "$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion pelquor)" = "$version" ] || fail "pelquor.pc"
  [ "$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion pelquor-cxx)" = "$version" ] || fail "pelquor-cxx.pc"
  grep -q "PACKAGE_VERSION \"$version\"" "$(find "$debroot" -name pelquorConfigVersion.cmake)" || fail "CMake package version"
  local deb
  for deb in "$packages"/*.deb; do
    [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "$deb: version $(dpkg-deb -f "$deb" Version)"
  done
  echo "every place says $version (SONAME libpelquor.so.$major)"
}

# One run of tests/package/host.c against the zip's DLL, in a fresh folder
# holding its input files; then the Linux tool reads what it wrote.
run_host() {  # host .exe
  local exe=$1 dir
  dir=$work/$(basename "$exe" .exe)
  rm -rf "$dir" && mkdir -p "$dir/in" "$dir/out" "$dir/all"
  printf 'abc' >"$dir/in/a.txt"
  printf '\000\001\002\003\004' >"$dir/in/b.bin"
  cp "$zipdir/PELQUOR.dll" "$exe" "$dir/"
  local rc=0
  (cd "$dir" && run_wine "./$(basename "$exe")") || rc=$?
  [ $rc -eq 0 ] || fail "$(basename "$exe") exited $rc: the step of tests/package/host.c that failed, or Wine's own failure"
  local listing
  listing=$("$tool" list "$dir/host.pq" | awk '{print $1, $2, $3}') || fail "the Linux tool cannot list host.pq"
  echo "$listing"
  # b.bin and a.txt, then the packed folder's two files in its listing order.
  [ "$(sed -n '1,2p' <<<"$listing")" = $'0 5 b.bin\n1 3 a.txt' ] || fail "entries 0 and 1"
  [ "$(sed -n '3,4p' <<<"$listing" | awk '{print $2, $3}' | LC_ALL=C sort)" = $'3 a.txt\n5 b.bin' ] ||
    fail "entries 2 and 3"
  [ "$(wc -l <<<"$listing")" = 4 ] || fail "not 4 entries"
  "$tool" check "$dir/host.pq" >/dev/null || fail "host.pq is not sound"
  mkdir -p "$dir/linux"
  "$tool" extract "$dir/host.pq" "$dir/linux" >/dev/null || fail "the Linux tool cannot extract host.pq"
  cmp "$dir/linux/a.txt" "$dir/in/a.txt" && cmp "$dir/linux/b.bin" "$dir/in/b.bin" &&
    cmp "$dir/out/a.txt" "$dir/in/a.txt" && cmp "$dir/all/a.txt" "$dir/in/a.txt" && cmp "$dir/all/b.bin" "$dir/in/b.bin" ||
    fail "files written differ from the originals"
}

# clang for an MSVC target, lld-link, PELQUOR.lib and no C runtime: the
# program's own entry point, and kernel32's ExitProcess from an import
# library made here.
msvc_style_host_runs_the_dll() {
  local dir=$work/build-msvc
  mkdir -p "$dir"
  printf 'LIBRARY kernel32.dll\nEXPORTS\n    ExitProcess@4\n' >"$dir/kernel32.def"
  llvm-dlltool -m i386 -k -d "$dir/kernel32.def" -l "$dir/kernel32.lib" || fail "kernel32.lib"
  clang --target=i686-pc-windows-msvc -DPELQUOR_HOST_NO_CRT -O2 -Wall -Wextra -Werror -I"$zipdir" \
    -c tests/package/host.c -o "$dir/host.obj" || fail "compiling the host"
  lld-link -nologo -nodefaultlib -entry:host_entry -subsystem:console "$dir/host.obj" \
    "$zipdir/PELQUOR.lib" "$dir/kernel32.lib" -out:"$dir/host_msvc.exe" || fail "linking against PELQUOR.lib"
  run_host "$dir/host_msvc.exe"
}

mingw_host_runs_the_dll() {
  local dir=$work/build-mingw
  mkdir -p "$dir"
  i686-w64-mingw32-gcc -O2 -Wall -Wextra -Werror -I"$zipdir" tests/package/host.c "$zipdir/libPELQUOR.dll.a" \
    -o "$dir/host_mingw.exe" || fail "building against libPELQUOR.dll.a"
  run_host "$dir/host_mingw.exe"
}

# pelquor.exe under Wine, given Windows paths (Z:\... and relative ones with
# backslashes); the archive it writes is the one the Linux tool writes from
# the same files.
windows_tool_works_with_windows_paths() {
  local dir=$work/exe
  mkdir -p "$dir/data" "$dir/more" "$dir/fetched" "$dir/out" "$dir/linux"
  # Bytes that a text-mode stream would change: CR LF, a lone LF, Ctrl-Z, NUL.
  printf 'first line\r\nsecond line\n' >"$dir/data/one.txt"
  printf '\000\r\n\032\n\377' >"$dir/data/two.bin"
  : >"$dir/data/empty"
  printf 'three\n' >"$dir/more/three.txt"
  local w exe=$zipdir/pelquor.exe out
  w=$(winpath "$dir")
  run_wine "$exe" pack "$w\\win.pq" "$w\\data\\" >/dev/null || fail "pack"
  out=$(run_wine "$exe" list "$w\\win.pq" | tr -d '\r') || fail "list"
  echo "$out"
  [ "$(wc -l <<<"$out")" = 3 ] || fail "list: not 3 entries"
  [ "$out" = "$("$tool" list "$dir/win.pq")" ] || fail "list differs from the Linux tool's"
  (cd "$dir" && run_wine "$exe" add win.pq 'more\three.txt' >/dev/null) || fail "add with a relative path"
  run_wine "$exe" fetch "$w\\win.pq" 3 "$w\\fetched\\" >/dev/null || fail "fetch"
  cmp "$dir/fetched/three.txt" "$dir/more/three.txt" || fail "fetched file differs"
  run_wine "$exe" extract "$w\\win.pq" "$w\\out" >/dev/null || fail "extract"
  local f
  for f in one.txt two.bin empty; do cmp "$dir/out/$f" "$dir/data/$f" || fail "extracted $f differs"; done
  cmp "$dir/out/three.txt" "$dir/more/three.txt" || fail "extracted three.txt differs"
  # Patterns, matched without fnmatch on Windows; cat's bytes as stored (no
  # CR LF for LF, no end at Ctrl-Z).
  mkdir -p "$dir/picked"
  run_wine "$exe" extract "$w\\win.pq" "$w\\picked" '*.txt' '[e]mp?y' >/dev/null || fail "extract with patterns"
  [ "$(cd "$dir/picked" && ls | tr '\n' ' ')" = "empty one.txt three.txt " ] || fail "extract with patterns wrote: $(ls "$dir/picked")"
  run_wine "$exe" cat "$w\\win.pq" two.bin one.txt >"$dir/cat.out" || fail "cat"
  cat "$dir/data/two.bin" "$dir/data/one.txt" | cmp - "$dir/cat.out" || fail "cat wrote other bytes"
  out=$(run_wine "$exe" check "$w\\win.pq" | tr -d '\r') || fail "check: $out"
  grep -q "sound" <<<"$out" || fail "check says: $out"
  # Failures keep the tool's exit statuses: 1 for a failed command, 2 for wrong usage.
  local rc=0
  run_wine "$exe" fetch "$w\\win.pq" 9 "$w\\fetched\\" >/dev/null 2>&1 || rc=$?
  [ $rc -eq 1 ] || fail "fetch of a missing entry exited $rc"
  rc=0
  run_wine "$exe" frobnicate "$w\\win.pq" >/dev/null 2>&1 || rc=$?
  [ $rc -eq 2 ] || fail "an unknown command exited $rc"

  # The Linux tool reads it, and writes the same bytes from the same files
  # in the same order.
  "$tool" extract "$dir/win.pq" "$dir/linux" >/dev/null || fail "the Linux tool cannot extract win.pq"
  for f in one.txt two.bin empty; do cmp "$dir/linux/$f" "$dir/data/$f" || fail "Linux: $f differs"; done
  local order
  mapfile -t order < <("$tool" list "$dir/win.pq" | awk -v d="$dir/data/" 'NR <= 3 {print d $3}')
  "$tool" add "$dir/linux.pq" "${order[@]}" "$dir/more/three.txt" >/dev/null || fail "Linux add"
  cmp "$dir/linux.pq" "$dir/win.pq" || fail "the archives of the two tools differ"
  echo "win.pq ($(stat -c %s "$dir/win.pq") bytes) is byte for byte the Linux tool's archive of the same files"
}

# pelquor.exe's advice about a left-over work file is a cmd.exe command:
# run as printed, from a batch file, it restores the archive or drops the
# old copy, in a folder whose name holds a space.
windows_tool_advice_runs_in_cmd() {
  local dir="$work/advice here" exe=$zipdir/pelquor.exe
  mkdir -p "$dir" && printf 'old' >"$dir/a.txt" || fail "setup"
  "$tool" add "$dir/arc.pq" "$dir/a.txt" >/dev/null || fail "Linux add"
  cp "$dir/arc.pq" "$dir/old.pq" && printf 'new' >"$dir/b.txt" && "$tool" add "$dir/arc.pq" "$dir/b.txt" >/dev/null &&
    cp "$dir/arc.pq" "$dir/new.pq" || fail "setup"
  local w
  w=$(winpath "$dir")
  # the archive before the advice | what the advice is introduced by | the archive after it
  local cases=("missing|restore it with|old.pq" "damaged|restore the old copy with|old.pq"
               "sound|can be deleted with|new.pq")
  local c state intro want err advice rc
  for c in "${cases[@]}"; do
    IFS='|' read -r state intro want <<<"$c"
    cp "$dir/old.pq" "$dir/arc.pq1"
    case $state in
      missing) rm -f "$dir/arc.pq" ;;
      damaged) head -c 12 "$dir/new.pq" >"$dir/arc.pq" ;;
      sound) cp "$dir/new.pq" "$dir/arc.pq" ;;
    esac
    rc=0
    err=$(run_wine "$exe" check "$w\\arc.pq" 2>&1 >/dev/null | tr -d '\r') || rc=$?
    echo "$state: $(tail -n 1 <<<"$err")"
    [ $rc -eq 1 ] || fail "$state: check exited $rc"
    advice=$(sed -n "s/.*$intro: \([^;]*\).*/\1/p" <<<"$err")
    [ -n "$advice" ] || fail "$state: no advice: $err"
    printf '%s\r\n' "$advice" >"$dir/advice.cmd"
    (cd "$dir" && run_wine cmd /c advice.cmd) >/dev/null 2>&1 || fail "$state: cmd.exe could not run: $advice"
    [ ! -e "$dir/arc.pq1" ] || fail "$state: the work file is still there after: $advice"
    cmp "$dir/arc.pq" "$dir/$want" || fail "$state: the archive is not $want after: $advice"
  done
  run_wine "$exe" check "$w\\arc.pq" >/dev/null || fail "the archive is not sound at the end"
}

# ---- the Debian packages ----

debian_packages_hold_their_files() {
  local f
  for f in usr/bin/pelquor usr/share/man/man1/pelquor.1.gz usr/share/bash-completion/completions/pelquor \
           usr/include/pelquor.h usr/include/pelquor.hpp usr/include/pelquor_c.h \
           usr/lib/python3/dist-packages/pelquor/__init__.py; do
    [ -e "$debroot/$f" ] || fail "missing: $f"
  done
  # Each package's copyright file holds the licence of LICENSE, as Expat,
  # in Debian's machine-readable form.
  local licence
  licence=$(sed -n '/^Permission/,$p' LICENSE | sed 's/^$/./; s/^/ /')
  for pkg in libpelquor$major libpelquor-dev pelquor python3-pelquor; do
    local copyright=$debroot/usr/share/doc/$pkg/copyright
    [ -f "$copyright" ] || fail "$pkg has no copyright file"
    grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)" "$copyright" || fail "$pkg: no copyright line"
    [ "$(sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2)" = "$licence" ] ||
      fail "$pkg: the copyright file does not hold the licence of LICENSE as Expat"
  done
  local pc
  for pc in pelquor pelquor-cxx; do
    grep -qx "License: MIT" "$(find "$debroot" -name "$pc.pc")" || fail "$pc.pc has no licence"
  done
  ls "$packages"/*.deb
}

examples_build_against_the_debian_packages() {
  bash tests/cli/package_test.sh --installed "$debroot/usr" "$src" cc c++
}

manual_page_renders() {
  local page=$debroot/usr/share/man/man1/pelquor.1.gz text warnings
  text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null) || fail "man -l failed"
  head -n 8 <<<"$text"
  grep -q "^PELQUOR(1)" <<<"$text" || fail "no PELQUOR(1) heading"
  grep -q "pelquor - many files in one archive file" <<<"$text" || fail "no NAME line"
  local c
  for c in $("$tool" --help | awk '/^Subcommands:/ {on = 1; next} on && /^ *$/ {exit} on {print $1}'); do
    grep -q "^ *pelquor $c \[OPTIONS\] ARCHIVE" <<<"$text" || fail "the page does not describe $c"
  done
  warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
}

# Completion: the words offered for the command line typed so far.
complete_words() {  # words..., the last one being completed
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _pelquor; [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "' \
    _ "$debroot/usr/share/bash-completion/completions/pelquor" "$@"
}

bash_completion_completes() {
  local dir=$work/complete
  mkdir -p "$dir/d1" "$dir/src" && : >"$dir/da.txt" && : >"$dir/src/na.txt" && : >"$dir/src/nb.txt"
  cd "$dir" || exit 1
  # An archive whose entry names cat and extract offer, one of them twice.
  "$tool" add comp.pq src/na.txt src/nb.txt src/na.txt || fail "cannot make an archive"
  local commands
  commands=$("$tool" --help | awk '/^Subcommands:/ {on = 1; next} on && /^ *$/ {exit} on {print $1}' | LC_ALL=C sort | tr '\n' ' ')
  # words typed | expected offer
  local cases=(
    "pelquor ''|$commands"
    "pelquor pa|pack "
    "pelquor --ver|--verbose --version "
    "pelquor -v ex|extract "
    "pelquor pack x.pq d|d1 "
    "pelquor extract x.pq d|d1 "
    "pelquor add x.pq d|d1 da.txt "
    "pelquor add x.pq da.txt d|d1 da.txt "
    "pelquor fetch x.pq 0 d|d1 da.txt "
    "pelquor list x.pq ''|"
    "pelquor remove x.pq ''|"
    "pelquor mount x.pq d|d1 "
    "pelquor mount -|--foreground --help --verbose -f -h -v "
    "pelquor cat -|--help --index --verbose -h -i -v "
    "$tool cat comp.pq ''|na.txt nb.txt "
    "$tool cat comp.pq nb.txt n|na.txt nb.txt "
    "$tool cat -i comp.pq ''|"
    "$tool extract comp.pq d1 na|na.txt "
    "$tool extract comp.pq d|d1 "
  )
  local c words want got
  for c in "${cases[@]}"; do
    words=${c%%|*} want=${c#*|}
    eval "set -- $words"
    got=$(complete_words "$@")
    printf '  %-28s -> %s\n' "$words" "$got"
    [ "$got" = "$want" ] || fail "expected: $want"
  done
}

# The tool's package depends on what 'pelquor mount' needs: libfuse 3, as
# the shared-library dependencies computed it, and fusermount3.
tool_package_depends_on_fuse() {
  local depends
  depends=$(dpkg-deb -f "$packages"/pelquor_*.deb Depends)
  echo "Depends: $depends"
  grep -Eq '(^|, )libfuse3-3 \(>= [0-9.]+\)' <<<"$depends" || fail "no versioned libfuse3-3"
  grep -Eq '(^|, )fuse3(,|$)' <<<"$depends" || fail "no fuse3"
  # The library itself stays free of it.
  ! dpkg-deb -f "$packages"/libpelquor${major}_*.deb Depends | grep -q fuse || fail "the library depends on FUSE"
}

# python3-pelquor as apt would leave it: Debian's python3 imports it from
# dist-packages and ctypes finds libpelquor.so.1 by its SONAME; the Python
# host then runs every call on a real archive.
python_package_works() {
  local deb
  deb=$(ls "$packages"/python3-pelquor_*_all.deb) || fail "no python3-pelquor_*_all.deb"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  grep -Eq "(^|, )libpelquor$major \(>= $version-1\)" <<<"$depends" || fail "no versioned libpelquor$major"
  grep -Eq '(^|, )python3(:any)?(,|$)' <<<"$depends" || fail "no python3"
  local libdir
  libdir=$(dirname "$(find "$debroot" -name "libpelquor.so.$major")")
  env -u PELQUOR_LIBRARY PYTHONPATH="$debroot/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$libdir" \
    PYTHONDONTWRITEBYTECODE=1 PELQUOR_HOST_DIR="$work" /usr/bin/python3 tests/hosts/host.py 2>&1 ||
    fail "the Python host failed against the unpacked packages"
  env -u PELQUOR_LIBRARY PYTHONPATH="$debroot/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$libdir" \
    /usr/bin/python3 -c 'import pelquor; print(pelquor.__file__)' | grep -q "^$debroot/usr/lib/python3/dist-packages/" ||
    fail "pelquor was not imported from the package"
}

lintian_finds_no_errors() {
  local report
  report=$(lintian --fail-on error "$packages"/*.deb 2>&1)
  local rc=$?
  echo "$report"
  [ $rc -eq 0 ] && ! grep -q '^E: ' <<<"$report" || fail "lintian reports errors"
}

run_test "the zip holds exactly its files" zip_holds_exactly_its_files
run_test "the zip's DLL passes the table checks" zip_dll_passes_the_table_checks
run_test "the import libraries map the decorated names" zip_import_libraries_map_the_decorated_names
run_test "one version everywhere" versions_agree
run_test "an MSVC-style host calls the DLL under 32-bit Wine" msvc_style_host_runs_the_dll
run_test "a mingw host calls the DLL under 32-bit Wine" mingw_host_runs_the_dll
run_test "pelquor.exe with Windows paths, read by the Linux tool" windows_tool_works_with_windows_paths
run_test "pelquor.exe's advice runs in cmd.exe" windows_tool_advice_runs_in_cmd
run_test "the Debian packages hold their files" debian_packages_hold_their_files
run_test "the examples build against the Debian packages" examples_build_against_the_debian_packages
run_test "the manual page renders" manual_page_renders
run_test "bash completion" bash_completion_completes
run_test "the tool's package depends on FUSE" tool_package_depends_on_fuse
run_test "python3-pelquor imports and runs the Python host" python_package_works
run_test "lintian finds no errors" lintian_finds_no_errors
wine_wait_server

echo "package tests: $passed passed, $failed failed"
[ $failed -eq 0 ]
