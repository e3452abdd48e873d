#!/usr/bin/env bash
# Writes the CTest resource file that the test runs pass, and prints how many tests CTest may run
# at once beside it (its -j).
#
# The resource "browser" measures load, not cores: ten slots per core, and each test that drives a
# browser engine takes the tenths of a core it keeps busy while it runs (CMakeLists.txt). Measured
# as CPU time over wall time of the test's processes and helpers together, pinned to two cores of
# a machine whose other work kept them busy:
#   WebKitGTK window tests (GUI, end to end, start, main window): 0.07 to 0.34 of a core while they
#     wait (closing the main window during a run's wait: 6.4 s of CPU in 88 s; a site that hangs
#     mid-run: 7.0 s in 78 s; a second launch during a scheduled run: 21.5 s in 63 s; a hidden
#     run of three notes: 9.4 s in 31 s); a short one that only starts its window briefly more
#     -> 3 slots;
#   Chromium suites of tests/js: 0.6 to 0.8 of a core (page scripts: 27 s in 33 s; the settings
#     screen: 37 s in 57 s; the wizard: 8.7 s in 13 s) -> 8 slots;
#   the desktop layer's window tests, which wait on nothing: 0.6 to 1.3 of a core alone under the
#     sanitizers, most about 0.8 (a 6 MB message: 4.5 s in 6.1 s) -> 8 slots. Counted as waiting
#     tests, the 6 MB message took 99 s beside the others of a sanitized run on eight cores.
# The sanitized build's window tests cost the same (the engine, which does the work, is not
# instrumented): the hidden run 12.3 s in 31 s, the main window's wait 5.7 s in 87 s.
# So a two-core machine runs six waiting window tests side by side, or two suites. Memory bounds
# them too: each had up to 1.1 GB resident (summed over its processes, shared pages counted in
# each), so there are no more slots than three per 1.1 GB available; never fewer than a suite
# needs.
#
#   bash scripts/test-resources.sh <file>
set -euo pipefail
cores=$(nproc)
slots=$((cores * 10))
available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
by_memory=$((available_mb / 1100 * 3))
slots=$((by_memory < slots ? by_memory : slots))
slots=$((slots < 8 ? 8 : slots))
printf '{"version":{"major":1,"minor":0},"local":[{"browser":[{"id":"0","slots":%d}]}]}\n' \
  "$slots" > "$1"
# The light tests keep a core each beside as many window tests as the slots take.
echo $((cores + slots / 3))
