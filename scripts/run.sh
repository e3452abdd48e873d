#!/usr/bin/env bash
# Installs what is missing, builds Vellumtrack and starts it: the program alone, no tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh --if-missing --program
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_TESTS=OFF
cmake --build build -j "$(nproc)"

if [[ ! -x build/app/vellumtrack ]]; then
  echo "The build is done; the application executable does not exist yet, so nothing is started."
  exit 0
fi
exec build/app/vellumtrack "$@"
