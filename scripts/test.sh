#!/usr/bin/env bash
# Installs what is missing, builds everything, runs every test inside a private headless desktop
# session, then builds the whole program again under ASan and UBSan and runs every native test
# there, and last installs the Debian package and tries the installed program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --if-missing

# The code follows .clang-format; a file that drifts fails the run early.
git ls-files -z -- '*.cpp' '*.hpp' '*.h' | xargs -0 -r clang-format --dry-run --Werror
# So does the JavaScript: the page's modules, the scripts sent into HiNotes, the browser tests and
# the fixture site, by the rules that eslint.config.mjs hands on (the linter is pinned with the
# browser tests' packages); the same command as `npm run lint` in tests/js.
(cd tests/js && npm run --silent lint)

jobs=$(nproc)
# Each test's time limit is set where the test is registered; VT_TEST_TIME_SCALE lengthens them
# all on a slower machine.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_TESTS=ON \
  -DVT_TEST_TIME_SCALE="${VT_TEST_TIME_SCALE:-1}"
cmake --build build -j "$jobs"

# Tests that mostly wait run side by side, more of them than there are cores.
test_jobs=$(bash scripts/test-resources.sh "$root/build/test-resources.json")

bash scripts/test-session.sh \
  ctest --test-dir build --output-on-failure --no-tests=error -j "$test_jobs" \
  --resource-spec-file "$root/build/test-resources.json"
bash scripts/test-sanitized.sh
# The Debian package, installed with apt and started from the system as a user would.
bash scripts/test-package.sh build
echo "All tests passed."
