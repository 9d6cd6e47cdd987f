#!/bin/sh
# Builds a host in another language against the declarations in bindings/
# and runs it against the shared library, in an empty folder.
# Usage: run_host.sh csharp|pascal LIBRARY SOURCE_DIR WORK_DIR
set -eu
lang=$1 lib=$2 src=$3 work=$4
libdir=$(dirname "$lib")
rm -rf "$work" && mkdir -p "$work/bin" "$work/run"
case $lang in
  csharp)
    command -v mcs >/dev/null && command -v mono >/dev/null ||
      { echo "mcs and mono are missing (Debian: mono-mcs mono-runtime)"; exit 1; }
    mcs -nologo -warnaserror -out:"$work/bin/Host.exe" "$src/bindings/csharp/Pelquor.cs" "$src/tests/hosts/Host.cs"
    # Mono finds the Windows name PELQUOR through a map to the library.
    printf '<configuration>\n  <dllmap dll="PELQUOR" target="%s"/>\n</configuration>\n' "$lib" >"$work/bin/Host.exe.config"
    exec mono "$work/bin/Host.exe" "$work/run"
    ;;
  pascal)
    command -v fpc >/dev/null || { echo "fpc is missing (Debian: fpc)"; exit 1; }
    fpc -vew -Sew -FE"$work/bin" -Fu"$src/bindings/pascal" -Fl"$libdir" "$src/tests/hosts/host.pas" >"$work/fpc.log" ||
      { cat "$work/fpc.log"; exit 1; }
    LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" exec "$work/bin/host" "$work/run"
    ;;
  *)
    echo "usage: $0 csharp|pascal LIBRARY SOURCE_DIR WORK_DIR" >&2
    exit 2
    ;;
esac
