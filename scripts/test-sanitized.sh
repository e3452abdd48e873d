#!/usr/bin/env bash
# The whole program built again under AddressSanitizer and UndefinedBehaviorSanitizer (our code
# instrumented, the system libraries as they are), and every native test run there: the non-GUI
# tests with leak detection, the desktop-layer, shell, start, soak and end-to-end GUI tests
# without (GTK and the engine keep caches to the end of the process). Malloc=1 sends the
# engine's own allocations through malloc, where AddressSanitizer sees every free of them too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --if-missing
jobs=$(nproc)
cmake -S . -B build-sanitize-all -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DVT_SANITIZE=ON -DVT_TESTS=ON -DVT_BROWSER_TESTS=OFF \
  -DVT_TEST_TIME_SCALE="${VT_TEST_TIME_SCALE:-1}"
cmake --build build-sanitize-all -j "$jobs"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ASAN_OPTIONS=detect_leaks=1 bash scripts/test-session.sh \
  ctest --test-dir build-sanitize-all --output-on-failure --no-tests=error -j "$jobs" -LE gui
# The GUI tests mostly wait, as in the plain build, and run side by side likewise.
test_jobs=$(bash scripts/test-resources.sh "$root/build-sanitize-all/test-resources.json")
ASAN_OPTIONS=detect_leaks=0 Malloc=1 bash scripts/test-session.sh \
  ctest --test-dir build-sanitize-all --output-on-failure --no-tests=error -j "$test_jobs" \
  -L gui --resource-spec-file "$root/build-sanitize-all/test-resources.json"
echo "Sanitized tests passed."
