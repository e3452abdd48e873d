#!/usr/bin/env bash
# Writes the CTest resource file that the test runs pass: tests that drive a browser engine each
# take a slot of the resource "browser" (CMakeLists.txt), and there are half as many slots as
# cores, at least one, so that they do not starve each other when the machine is busy.
#
#   bash scripts/test-resources.sh <file>
set -euo pipefail
jobs=$(nproc)
slots=$(( jobs / 2 > 0 ? jobs / 2 : 1 ))
printf '{"version":{"major":1,"minor":0},"local":[{"browser":[{"id":"0","slots":%d}]}]}\n' \
  "$slots" > "$1"
