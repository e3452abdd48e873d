#!/usr/bin/env bash
# The random-kill crash test with far more kills than the test suite gives it: kills a child
# running the HiNotes and re-summary runs over a real ledger and real folders, N times (2000 by
# default), and checks after each kill and after a run to the end. Outside CI for its length.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

kills=${1:-2000}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_TESTS=ON >/dev/null
cmake --build build --target core_tests
VT_CRASH_KILLS=$kills VT_CRASH_SECONDS=0 build/core/core_tests --gtest_filter='CrashSafety.*'
