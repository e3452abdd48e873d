#!/usr/bin/env bash
# Installs what is missing, builds everything (and the core again under ASan and UBSan), then
# runs every test inside a private headless desktop session, and last installs the Debian package
# and tries the installed program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --if-missing

# The code follows .clang-format; a file that drifts fails the run early.
git ls-files -z -- '*.cpp' '*.hpp' '*.h' | xargs -0 -r clang-format --dry-run --Werror

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_CORE_ONLY=ON -DVT_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"

# Tests that drive a browser engine share the slots of the resource "browser" (CMakeLists.txt):
# half the cores, at least one, so that they do not starve each other when the machine is busy.
browser_slots=$(( jobs / 2 > 0 ? jobs / 2 : 1 ))
printf '{"version":{"major":1,"minor":0},"local":[{"browser":[{"id":"0","slots":%d}]}]}\n' \
  "$browser_slots" > "$root/build/test-resources.json"

bash scripts/test-session.sh \
  ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 300 \
  --resource-spec-file "$root/build/test-resources.json"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-sanitize --output-on-failure --no-tests=error -j "$jobs" --timeout 300
# The Debian package, installed with apt and started from the system as a user would.
bash scripts/test-package.sh build
echo "All tests passed."
