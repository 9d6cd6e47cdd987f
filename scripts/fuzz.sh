#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs one
# for a bounded time on the seed archives and the corpus kept in fuzz/corpus.
# Any crash, sanitizer report, hang or broken rule fails the script; the input
# that caused it is kept in the findings directory.
# Usage: scripts/fuzz.sh SECONDS [-- LIBFUZZER OPTIONS...]
#   PELQUOR_FUZZ_BUILD   build directory (default build/fuzz)
#   PELQUOR_FUZZ_JOBS    parallel fuzzing processes (default 1)
#   PELQUOR_FUZZ_TARGET  memory (default: the memory disk, fast) or disk
#                        (the system's disk through the POSIX layer)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS}
build=${PELQUOR_FUZZ_BUILD:-build/fuzz}
shift
if [ "${1:-}" = "--" ]; then shift; fi
fuzz_jobs=${PELQUOR_FUZZ_JOBS:-1}
case ${PELQUOR_FUZZ_TARGET:-memory} in
  memory) target=pelquor_fuzz ;;
  disk) target=pelquor_fuzz_disk ;;
  *) echo "PELQUOR_FUZZ_TARGET must be memory or disk" >&2; exit 2 ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)

echo "== fuzz ($target, $seconds s)"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQUOR_WERROR=ON \
  -DPELQUOR_FUZZ=ON -DPELQUOR_TESTS=OFF -DPELQUOR_CLI=OFF -DPELQUOR_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "$target" pelquor_fuzz_seeds

# Absolute paths: the target changes directory while it extracts.
case $build in /*) base=$build ;; *) base=$(pwd)/$build ;; esac
corpus="$base/corpus"
findings="$base/findings"
mkdir -p "$corpus" "$findings"
"$build/fuzz/pelquor_fuzz_seeds" "$corpus"
cp -n fuzz/corpus/* "$corpus"/ 2>/dev/null || true

options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
         -print_final_stats=1 -artifact_prefix="$findings/")
if [ "$fuzz_jobs" -gt 1 ]; then options+=(-fork="$fuzz_jobs"); fi
options+=("$@")
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz/$target" "${options[@]}" "$corpus"
