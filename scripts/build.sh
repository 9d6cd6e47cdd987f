#!/usr/bin/env bash
# Builds everything (the Linux library and tool, the Windows DLL) and runs a
# short demo of the pelquor tool. Usage: scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELQUOR_WERROR=ON >/dev/null
cmake --build build/release -j "$jobs"
if [ -x scripts/windows.sh ]; then scripts/windows.sh build; fi
if [ -x scripts/demo.sh ]; then scripts/demo.sh build/release; fi
