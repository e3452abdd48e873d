#!/usr/bin/env bash
# The long forms of the soak and burst tests, outside the test run: the program left idle after a
# scheduled run for VT_SOAK_SECONDS (30 minutes by default), then the command bursts repeated
# VT_SOAK_ROUNDS times (20 by default). Builds what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --if-missing
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_TESTS=ON
cmake --build build -j "$(nproc)" --target vellumtrack_soak_tests shell_gui_tests

export VT_SOAK_SECONDS=${VT_SOAK_SECONDS:-1800}
bash scripts/test-session.sh build/app/shell/vellumtrack_soak_tests
bash scripts/test-session.sh build/app/shell/shell_gui_tests --gtest_filter='Bursts/*' \
  --gtest_repeat="${VT_SOAK_ROUNDS:-20}" --gtest_break_on_failure
echo "Soak passed."
