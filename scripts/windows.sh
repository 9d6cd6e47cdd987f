#!/usr/bin/env bash
# The Windows side of Pelquor: PELQUOR.dll for 32-bit Windows, cross-built
# with mingw-w64, and its tests under Wine.
#
#   scripts/windows.sh build   builds PELQUOR.dll (i686) into build/win-i686
#   scripts/windows.sh test    builds, checks the DLL's export and import
#                              tables, runs the stdcall probe, the behaviour
#                              suite, the Windows-only tests and calls beside
#                              a scanner under 32-bit Wine against the i686
#                              DLL, and exchanges archives with the Linux
#                              library
#
# The product is the 32-bit DLL, and only it is tested: where 32-bit Wine
# cannot be made to run (scripts/wine-env.sh says how it is tried), the test
# fails and says why.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
. scripts/wine-env.sh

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
. scripts/dll-checks.sh

# A 32-bit host calls every export through a plain pointer and checks the
# stack pointer, the callee-saved registers and ST(0) around each call.
probe() {  # arch
  local dir=build/win-$1 out rc=0
  echo "== windows $1: the stdcall probe under $WINE_MODE"
  out=$(cd "$dir" && timeout 300 "$WINE" pelquor_stdcall_probe.exe 2>&1) || rc=$?
  printf '%s\n' "$out" | tail -n 40
  if [ $rc -ne 0 ] || ! grep -q "^stdcall probe: [0-9]* checks, 0 failed" <<<"$out"; then
    echo "FAILED: the stdcall probe (exit $rc)"
    return 1
  fi
}

run_suite() {  # arch
  local arch=$1 loader=$WINE dir=build/win-$1
  local log="$dir/suite.log" rc=0
  echo "== windows $arch: the test suite under $WINE_MODE, log in $log"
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

# A host works on an archive through the DLL while a stand-in for a virus
# scanner opens its files, sharing reading only, and checks after every call
# that nothing was lost or wrong and that too few calls failed (figures in
# docs/reliability.md). The seed is printed; PELQUOR_SCANNER_SEED repeats a
# run's choices.
scanner_run() {  # arch
  local arch=$1 dir=build/win-$1 rc=0 out
  local seed=${PELQUOR_SCANNER_SEED:-$((RANDOM * 32768 + RANDOM))}
  local work="$dir/scanner-run"
  rm -rf "$work" && mkdir -p "$work" || return 1
  local unix_dir
  unix_dir=$(cd "$work" && pwd)
  echo "== windows $arch: calls beside a scanner under $WINE_MODE (seed $seed)"
  out=$(cd "$dir" && timeout 900 "$WINE" pelquor_scanner_host.exe "Z:${unix_dir//\//\\}" "$seed" 2>&1) || rc=$?
  printf '%s\n' "$out" | tail -n 40
  if [ $rc -ne 0 ]; then
    echo "FAILED: calls beside a scanner ($arch, exit $rc, seed $seed)"
    return 1
  fi
  rm -rf "$work"
  echo "ok: calls beside a scanner: nothing lost or wrong, and no more failures than allowed (${SECONDS}s so far)"
}

# Archives go from the Linux library to the DLL and back: each side writes its
# own (plain and scrambled) and checks the other's.
exchange() {  # arch
  local arch=$1 loader=$WINE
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
    wine_prepare
    status=0
    probe i686 || status=1
    run_suite i686 || status=1
    scanner_run i686 || status=1
    exchange i686 || status=1
    wine_wait_server
    if [ $status -ne 0 ]; then
      echo "windows tests FAILED: i686 PELQUOR.dll under $WINE_MODE"
      exit 1
    fi
    echo "windows tests passed: i686 PELQUOR.dll under $WINE_MODE"
    ;;
  *)
    echo "usage: $0 build|test" >&2
    exit 2
    ;;
esac
