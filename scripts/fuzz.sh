#!/usr/bin/env bash
# Builds the fuzz target with clang (libFuzzer, ASan, UBSan) and runs it for
# a bounded time on a seed corpus of valid archives. Any crash, sanitizer
# report, hang or broken rule fails the script; the input that caused it is
# kept in the findings directory.
# Usage: scripts/fuzz.sh SECONDS
#   PELQUOR_FUZZ_BUILD  build directory (default build/fuzz)
#   PELQUOR_FUZZ_JOBS   parallel fuzzing processes (default 1)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS}
build=${PELQUOR_FUZZ_BUILD:-build/fuzz}
fuzz_jobs=${PELQUOR_FUZZ_JOBS:-1}
jobs=$(nproc 2>/dev/null || echo 2)

echo "== fuzz ($seconds s)"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQUOR_WERROR=ON \
  -DPELQUOR_FUZZ=ON -DPELQUOR_TESTS=OFF -DPELQUOR_CLI=OFF -DPELQUOR_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target pelquor_fuzz pelquor_fuzz_seeds

# Absolute paths: the target changes directory while it extracts.
case $build in /*) base=$build ;; *) base=$(pwd)/$build ;; esac
corpus="$base/corpus"
findings="$base/findings"
mkdir -p "$corpus" "$findings"
"$build/fuzz/pelquor_fuzz_seeds" "$corpus"

options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192
         -print_final_stats=1 -artifact_prefix="$findings/")
if [ "$fuzz_jobs" -gt 1 ]; then options+=(-fork="$fuzz_jobs"); fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/fuzz/pelquor_fuzz" "${options[@]}" "$corpus"
