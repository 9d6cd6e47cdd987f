# The checks of PELQUOR.dll that read the file itself, so they need no Wine:
# sourced by scripts/windows.sh for the DLL it builds and by the release
# packages' tests for the DLL inside the zip.
#
#   check_dll DLL ARCH    the export and import tables
#   check_stdcall DLL     the calling convention of every 32-bit export
#
# Both print what they read and return non-zero on a mismatch.

# The DLL's tables as objdump reads them from the file: exactly the 13
# exports, by these names, with ordinals 1 to 13 in this order, and imports
# from Windows system DLLs only.
check_dll() {  # dll, arch (i686 | x86_64)
  local dll=$1 arch=$2 objdump=$2-w64-mingw32-objdump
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
check_stdcall() {  # dll (i686)
  local dll=$1 objdump=i686-w64-mingw32-objdump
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
