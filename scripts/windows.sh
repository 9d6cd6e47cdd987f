#!/usr/bin/env bash
# The Windows side of Pelquor: PELQUOR.dll for 32-bit Windows, cross-built
# with mingw-w64, and its tests under Wine.
#
#   scripts/windows.sh build   builds PELQUOR.dll (i686) into build/win-i686
#   scripts/windows.sh test    builds, checks the DLL's export and import
#                              tables, runs the stdcall probe, the behaviour
#                              suite and the Windows-only tests under 32-bit
#                              Wine against the i686 DLL, and exchanges
#                              archives with the Linux library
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

# The DLL's tables as objdump reads them from the file: exactly the 13
# exports, by these names, with ordinals 1 to 13 in this order, and imports
# from Windows system DLLs only.
check_dll() {  # arch
  local arch=$1 dll=build/win-$1/PELQUOR.dll objdump=$1-w64-mingw32-objdump
  local expected="_add _compact _count _decrypt _encrypt _extract _fetch _insert _name _numb _remove _set _size"
  local format
  case $arch in
    i686) format=pei-i386 ;;
    x86_64) format=pei-x86-64 ;;
  esac
  echo "== windows $arch: checking the tables of $dll"
  local dump
  dump=$("$objdump" -p "$dll")
  local ok=1
  if ! "$objdump" -f "$dll" | grep -q "file format $format"; then
    echo "not a $format file:"; "$objdump" -f "$dll"; ok=0
  fi
  # [index] name rows of the name table; the ordinal is the base plus index.
  local base exports imports
  base=$(awk '/^Ordinal Base/ {print $3}' <<<"$dump")
  exports=$(awk -v base="$base" '
      /^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
      on && /^[ \t]*$/ {on = 0}
      on && match($0, /\[ *[0-9]+\]/) {
        idx = substr($0, RSTART + 1, RLENGTH - 2) + 0
        name = substr($0, RSTART + RLENGTH); gsub(/^[ \t]+|[ \t]+$/, "", name)
        print idx + base, name
      }' <<<"$dump")
  imports=$(awk '/DLL Name:/ {print $3}' <<<"$dump")
  echo "exports (ordinal name):"
  sed 's/^/  /' <<<"$exports"
  echo "imports:"
  sed 's/^/  /' <<<"$imports"

  local want="" i=1
  for name in $expected; do want+="$i $name"$'\n'; i=$((i + 1)); done
  if [ "$exports"$'\n' != "$want" ]; then
    echo "the export table is not the 13 exports with ordinals 1 to 13"; ok=0
  fi
  local eat
  eat=$(awk '/^Export Address Table -- Ordinal Base/ {on = 1; next} on && /^[ \t]*$/ {on = 0} on && /Export RVA/ {n++} END {print n + 0}' <<<"$dump")
  if [ "$eat" != 13 ]; then
    echo "the export address table holds $eat entries, not 13"; ok=0
  fi
  local dll_name
  for dll_name in $imports; do
    case ${dll_name,,} in
      kernel32.dll | msvcrt.dll | ntdll.dll | advapi32.dll | user32.dll | api-ms-win-*.dll) ;;
      *) echo "imports from $dll_name, which is not a Windows system DLL"; ok=0 ;;
    esac
  done
  [ -n "$imports" ] || { echo "no import table found"; ok=0; }
  if [ $ok -ne 1 ]; then
    echo "FAILED: the tables of $dll"
    return 1
  fi
  echo "ok: 13 exports with ordinals 1-13, imports from system DLLs only (${SECONDS}s so far)"
}

# The 32-bit exports are stdcall: the code each export leads to is the
# function decorated with the size of its arguments (4 for a string, 8 for a
# double), and every return removes exactly that many bytes from the stack.
# This is checked on the file, since 32-bit Wine may not run here.
check_stdcall() {
  local dll=build/win-i686/PELQUOR.dll objdump=i686-w64-mingw32-objdump
  local names=(_add _compact _count _decrypt _encrypt _extract _fetch _insert _name _numb _remove _set _size)
  local bytes=(4 4 0 8 8 4 12 12 8 4 8 4 8)
  echo "== windows i686: checking the calling convention of every export"
  local dump image_base disasm ok=1
  dump=$("$objdump" -p "$dll")
  image_base=$(awk '/^ImageBase/ {print $2}' <<<"$dump")
  disasm=$("$objdump" -d --no-show-raw-insn "$dll")
  local rvas
  mapfile -t rvas < <(awk '/^Export Address Table -- Ordinal Base/ {on = 1; next} on && /^[ \t]*$/ {on = 0}
                           on && /Export RVA/ {print $(NF - 2)}' <<<"$dump")
  local i
  for i in "${!names[@]}"; do
    local va label rets want_ret
    va=$(printf '%08x' $((16#$image_base + 16#${rvas[$i]:-0})))
    label=$(awk -v va="$va" '$1 == va && $2 ~ /^<.*>:$/ {print substr($2, 2, length($2) - 3)}' <<<"$disasm")
    rets=$(awk -v va="$va" '$1 == va && $2 ~ /^<.*>:$/ {on = 1; next} on && /^[ \t]*$/ {exit}
                            on && $2 == "ret" {print $2 ($3 == "" ? "" : " " $3)}' <<<"$disasm" | sort -u | tr '\n' ',')
    if [ "${bytes[$i]}" = 0 ]; then want_ret="ret,"; else want_ret="ret \$$(printf '0x%x' "${bytes[$i]}"),"; fi
    printf '  %-9s ordinal %2d -> %-14s returns: %s\n' "${names[$i]}" $((i + 1)) "${label:-?}" "${rets%,}"
    if [ "$label" != "_${names[$i]}@${bytes[$i]}" ] || [ "$rets" != "$want_ret" ]; then
      echo "  expected _${names[$i]}@${bytes[$i]} returning with ${want_ret%,}"
      ok=0
    fi
  done
  if [ $ok -ne 1 ]; then
    echo "FAILED: the exports of $dll are not all stdcall with the right argument sizes"
    return 1
  fi
  echo "ok: every export is stdcall and removes its own arguments"
}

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
    check_dll i686
    check_stdcall
    wine_prepare
    status=0
    probe i686 || status=1
    run_suite i686 || status=1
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
