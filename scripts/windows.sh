#!/usr/bin/env bash
# The Windows side of Pelquor: PELQUOR.dll for 32-bit Windows, cross-built
# with mingw-w64, and its tests under Wine.
#
#   scripts/windows.sh build   builds PELQUOR.dll (i686) into build/win-i686
#   scripts/windows.sh test    builds, checks the DLL's export and import
#                              tables, runs the behaviour suite under Wine and
#                              exchanges archives with the Linux library
#
# The suite runs against the 32-bit DLL when 32-bit Wine can start here.
# Where it cannot (a kernel without 32-bit executables), the same sources are
# built for x86_64 and the suite runs under 64-bit Wine instead; the script
# says which one ran and why.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

wine32=/usr/lib/wine/wine
wine64=/usr/lib/wine/wine64
export WINEPREFIX="$root/build/win-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts on the first start

build_arch() {  # arch: i686 | x86_64, then optionally one target
  local arch=$1 dir=build/win-$1
  echo "== windows $arch: building ${2:-everything} into $dir"
  cmake --no-warn-unused-cli -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$arch-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQUOR_WERROR=ON \
    -DPELQUOR_CLI=OFF -DPELQUOR_BENCH=OFF -DPELQUOR_FUZZ=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" ${2:+--target "$2"}
}

# check_dll and check_stdcall: the checks of a DLL's tables, shared with
# the release packages' tests.
source scripts/dll-checks.sh

# Starts the private prefix once; its first start takes a while.
prepare_wine() {
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== wine: creating the prefix $WINEPREFIX"
    timeout 300 "$wine64" wineboot --init >/dev/null 2>&1 || true
    wait_wineserver
    echo "== wine: prefix ready (${SECONDS}s so far)"
  fi
}

wait_wineserver() {
  local server=/usr/lib/wine/wineserver
  [ -x "$server" ] || server=/usr/lib/wine/wineserver64
  timeout 60 "$server" -w 2>/dev/null || true
}

# Whether 32-bit Wine can start a program here: tried, not guessed.
wine32_works() {
  [ -x "$wine32" ] || { why32="$wine32 is not installed"; return 1; }
  local out rc=0
  out=$(timeout 120 "$wine32" build/win-i686/pelquor_tests.exe --gtest_list_tests 2>&1) || rc=$?
  if [ $rc -eq 0 ] && grep -q "^  " <<<"$out"; then return 0; fi
  why32="$wine32 could not run the 32-bit test program (exit $rc): $(head -n 2 <<<"$out" | tr '\n' ' ')"
  return 1
}

run_suite() {  # arch, wine loader
  local arch=$1 loader=$2 dir=build/win-$1
  local log="$dir/suite.log" rc=0
  echo "== windows $arch: the test suite under $(basename "$loader"), log in $log"
  (cd "$dir" && timeout 900 "$loader" pelquor_tests.exe --gtest_brief=1 --gtest_color=no) >"$log" 2>&1 || rc=$?
  grep -E "^\[  (PASSED|FAILED|SKIPPED) *\]|Failure|FAILED|tests from .* ran" "$log" | tail -n 60 || true
  local passed ran skipped
  ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from.*ran.*/\1/p' "$log" | tail -n 1)
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -n 1)
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?,.*/\1/p' "$log" | tail -n 1)
  if [ $rc -ne 0 ] || [ -z "$ran" ] || [ "$ran" -eq 0 ] || [ "$ran" != $((${passed:-0} + ${skipped:-0})) ]; then
    echo "-- the end of $log:"
    tail -n 40 "$log"
    echo "FAILED: the suite under Wine ($arch, exit $rc, ${passed:-0} of ${ran:-?} passed)"
    return 1
  fi
  echo "ok: $passed of $ran tests passed (${skipped:-0} skipped) under Wine against the $arch PELQUOR.dll (${SECONDS}s so far)"
}

# Archives go from the Linux library to the DLL and back: each side writes its
# own (plain and scrambled) and checks the other's.
exchange() {  # arch, wine loader
  local arch=$1 loader=$2
  echo "== exchange: Linux library and the $arch PELQUOR.dll"
  cmake -S . -B build/win-native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQUOR_WERROR=ON \
    -DPELQUOR_CLI=OFF -DPELQUOR_BENCH=OFF -DPELQUOR_FUZZ=OFF >/dev/null &&
    cmake --build build/win-native -j "$jobs" --target pelquor_exchange || return 1
  local dir=build/win-exchange
  rm -rf "$dir" && mkdir -p "$dir" || return 1
  local unix_dir win_dir
  unix_dir=$(cd "$dir" && pwd)
  win_dir="Z:${unix_dir//\//\\}"  # Wine's Z: drive is the Linux root
  local linux_x=build/win-native/tests/pelquor_exchange win_x=build/win-$arch/pelquor_exchange.exe
  # Called where a failure does not stop the script: every step is checked.
  "$linux_x" write "$dir" linux &&
    timeout 300 "$loader" "$win_x" write "$win_dir" windows &&
    timeout 300 "$loader" "$win_x" check "$win_dir" linux &&
    "$linux_x" check "$dir" windows || { echo "FAILED: the archive exchange ($arch)"; return 1; }
  echo "ok: archives move both ways unchanged (${SECONDS}s so far)"
}

case ${1:-} in
  build)
    build_arch i686 pelquor
    echo "built $(pwd)/build/win-i686/PELQUOR.dll"
    ;;
  test)
    build_arch i686
    check_dll build/win-i686/PELQUOR.dll i686
    check_stdcall build/win-i686/PELQUOR.dll
    prepare_wine
    why32=""
    if wine32_works; then
      arch=i686
      loader=$wine32
      echo "== wine: 32-bit Wine runs here: the suite runs against the 32-bit PELQUOR.dll"
    else
      echo "== wine: NOT running the 32-bit DLL: $why32"
      echo "== wine: running the suite against an x86_64 build of the same sources under 64-bit Wine instead"
      arch=x86_64
      loader=$wine64
      build_arch x86_64
      check_dll build/win-x86_64/PELQUOR.dll x86_64
    fi
    status=0
    run_suite "$arch" "$loader" || status=1
    exchange "$arch" "$loader" || status=1
    wait_wineserver
    if [ $status -ne 0 ]; then
      echo "windows tests FAILED ($arch)"
      exit 1
    fi
    if [ "$arch" = i686 ]; then
      echo "windows tests passed: 32-bit PELQUOR.dll under 32-bit Wine"
    else
      echo "windows tests passed: x86_64 build under 64-bit Wine; the 32-bit PELQUOR.dll was built and its tables checked, but not run"
    fi
    ;;
  *)
    echo "usage: $0 build|test" >&2
    exit 2
    ;;
esac
