#!/usr/bin/env bash
# Runs every test from scratch: installs what is missing, builds and runs the
# suite normally and under AddressSanitizer + UndefinedBehaviorSanitizer, the
# tests with threads under ThreadSanitizer, a round trip of the tool under
# valgrind memcheck, then the Windows DLL's suite
# under Wine, the release packages (the Windows zip and the Debian packages)
# and a bounded fuzzing run.
# Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh

run_suite() {  # name, cmake options...
  local name=$1; shift
  echo "== $name"
  rm -rf "build/$name"
  cmake -S . -B "build/$name" -DPELQUOR_WERROR=ON "$@" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  (cd "build/$name" && ctest -j "$jobs" --output-on-failure --timeout 900)
  # A test this machine cannot run (the mount tests without FUSE) says so in
  # one line, repeated here where it is seen.
  grep -h "DID NOT RUN" "build/$name/Testing/Temporary/LastTest.log" | sort -u || true
}

run_suite test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DPELQUOR_SANITIZE=ON

# A host's threads calling the exports at once, under ThreadSanitizer.
echo "== tsan"
rm -rf build/tsan
cmake -S . -B build/tsan -DPELQUOR_WERROR=ON -DPELQUOR_TSAN=ON -DPELQUOR_CLI=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target pelquor_tests pelquor_memory_tests pelquor_c_host
for t in pelquor_tests pelquor_memory_tests; do
  TSAN_OPTIONS=halt_on_error=1 "build/tsan/tests/$t" --gtest_filter='Threads.*'
done
# Threads each with a handle of the C interface of their own.
mkdir -p build/tsan/c_host && TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/hosts/pelquor_c_host build/tsan/c_host
# The mount's watcher and its request threads, through the mount tests with a
# tool built so. The mounted folders run in the background, where stderr is
# gone: their reports go to files, and any report fails the run.
rm -rf build/tsan-cli
cmake -S . -B build/tsan-cli -DPELQUOR_WERROR=ON -DPELQUOR_TSAN=ON -DPELQUOR_TESTS=OFF >/dev/null
cmake --build build/tsan-cli -j "$jobs" --target pelquor_cli
mkdir -p build/tsan-cli/reports
status=0
TSAN_OPTIONS="halt_on_error=1 log_path=$PWD/build/tsan-cli/reports/tsan" \
  bash tests/cli/mount_test.sh build/tsan-cli/cli/pelquor || status=$?
if compgen -G "build/tsan-cli/reports/tsan*" >/dev/null; then
  cat build/tsan-cli/reports/tsan*
  exit 1
fi
[ $status -eq 0 ] || [ $status -eq 77 ] || exit 1

scripts/valgrind.sh
if [ -x scripts/windows.sh ]; then scripts/windows.sh test; fi
if [ -x scripts/package.sh ]; then scripts/package.sh test; fi
if [ -x scripts/fuzz.sh ]; then
  scripts/fuzz.sh 60                               # on the memory disk
  PELQUOR_FUZZ_TARGET=disk scripts/fuzz.sh 20      # through the POSIX layer
fi
echo "all tests passed"
