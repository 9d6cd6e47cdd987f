# Sourced by the scripts that run Windows programs (scripts/windows.sh and
# the packaging tests): prepares 32-bit Wine and a prefix for it.
#
#   . scripts/wine-env.sh
#   wine_prepare || exit 1    # sets WINE, WINEPREFIX, WINE_MODE, maybe LD_PRELOAD
#   "$WINE" program.exe
#
# Where the kernel runs 32-bit programs, Debian's 32-bit Wine starts as it
# is. Where it does not (or where 32-bit programs are already routed through
# qemu-i386 by binfmt_misc), ../shared/wine32/setup.sh makes them run through
# qemu-i386 user emulation and prints a library that must be preloaded into
# every Wine call, prefix creation included. A prefix made without that
# library has an empty syswow64, so the prefix records how it was made and is
# made again when that changes.
#
# Set PELQUOR_WINE32=emulated to take the emulated road even where the kernel
# could run 32-bit programs itself (to try that road on such a machine; it
# registers qemu-i386 for every 32-bit program of the machine).

wine_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts on the first start
export WINEPREFIX=${WINEPREFIX:-$wine_root/build/win-prefix}
WINE=/usr/lib/wine/wine
WINE_MODE=""

wine_fail() {
  echo "FAILED: 32-bit Wine cannot run here: $*" >&2
  return 1
}

wine_wait_server() {
  local server=/usr/lib/wine/wineserver
  [ -x "$server" ] || server=/usr/lib/wine/wineserver64
  timeout 60 "$server" -w 2>/dev/null || true
}

# Whether the kernel itself starts 32-bit programs: a tiny static 32-bit
# program is built and run, unless binfmt_misc already hands them to qemu.
wine_native_32bit() {
  [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] &&
    grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-i386 && return 1
  local probe="$wine_root/build/wine32/exit7"
  mkdir -p "$(dirname "$probe")"
  if [ ! -x "$probe" ]; then
    printf 'void _start(void) { __asm__ volatile("movl $1, %%eax; movl $7, %%ebx; int $0x80"); }\n' |
      gcc -m32 -nostdlib -static -x c -o "$probe" - 2>/dev/null || return 1
  fi
  local rc=0
  "$probe" 2>/dev/null || rc=$?
  [ $rc -eq 7 ]
}

wine_prepare() {
  [ -x "$WINE" ] || { wine_fail "$WINE is not installed"; return 1; }
  local preload=""
  if [ "${PELQUOR_WINE32:-}" != emulated ] && wine_native_32bit; then
    WINE_MODE="32-bit Wine"
    unset LD_PRELOAD
  else
    local setup="$wine_root/../shared/wine32/setup.sh"
    [ -f "$setup" ] || { wine_fail "the kernel does not run 32-bit programs and $setup is missing"; return 1; }
    [ "$(id -u)" -eq 0 ] || { wine_fail "setting up qemu-i386 for 32-bit programs needs root"; return 1; }
    echo "== wine: the kernel does not run 32-bit programs itself: 32-bit Wine runs through qemu-i386"
    preload=$(sh "$setup" "$wine_root/build/wine32") || { wine_fail "$setup failed"; return 1; }
    [ -n "$preload" ] || { wine_fail "$setup printed no preload"; return 1; }
    export LD_PRELOAD="$preload"
    WINE_MODE="32-bit Wine through qemu-i386"
  fi

  local stamp="$WINEPREFIX/.pelquor-made-with" made_with="preload=$preload"
  if [ ! -f "$WINEPREFIX/system.reg" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$made_with" ]; then
    echo "== wine: creating the prefix $WINEPREFIX ($WINE_MODE)"
    wine_wait_server
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    timeout 600 /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
    wine_wait_server
    [ -f "$WINEPREFIX/system.reg" ] || { wine_fail "the prefix $WINEPREFIX was not created"; return 1; }
    printf '%s\n' "$made_with" >"$stamp"
  fi
  local out rc=0
  out=$(timeout 300 "$WINE" cmd /c echo wine32-ready 2>&1) || rc=$?
  if ! grep -q wine32-ready <<<"$out"; then
    wine_fail "$WINE did not start a program (exit $rc): $(head -n 2 <<<"$out" | tr '\n' ' ')"
    return 1
  fi
  echo "== wine: $WINE_MODE runs here (prefix $WINEPREFIX)"
}
