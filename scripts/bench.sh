#!/usr/bin/env bash
# Measures what the README's performance section shows, each figure beside its floor measured in
# the same run (the machine may be shared: compare ratios, not times). Not part of the test run.
#
#   bash scripts/bench.sh [--quick] [--daily-use] [--only <parts>] [--starts <n>]
#
#   --quick          the fixture run with 5 notes only, the account runs one round each
#   --daily-use      the same as --only account
#   --only <parts>   only these parts, comma-separated: dashboard (the dashboard's answer, the
#                    command round trip and the poll), start (start-up and memory at rest), run
#                    (HiNotes runs on the fixture site), account (runs on an account in daily use
#                    and the dashboard's HiNotes count), flood (a hostile page of the HiNotes
#                    window sending 16 MiB messages; not in the default set)
#   --starts <n>     starts of the program and of the bare window each, taking turns (7)
#   --against <program>
#                    another build of the program (an earlier commit's build/app/vellumtrack)
#                    takes its turns at start too, and gets lines of its own; may be repeated
#
# Builds what it needs, then runs inside a private headless desktop session (scripts/test-session.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [[ -z "${VT_BENCH_INNER:-}" ]]; then
  bash scripts/install-deps.sh --if-missing
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_TESTS=ON >/dev/null
  cmake --build build --target vellumtrack_benches
  VT_BENCH_INNER=1 exec bash scripts/test-session.sh bash "$0" "$@"
fi

quick=0
parts=dashboard,start,run,account
starts=7
against=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) quick=1 ;;
    --daily-use) parts=account ;;
    --only) parts=${2:?--only needs a list of parts}; shift ;;
    --starts) starts=${2:?--starts needs a number}; shift ;;
    --against) against+=("$(realpath "${2:?--against needs a program}")"); shift ;;
    *) echo "bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
for part in ${parts//,/ }; do
  [[ $part =~ ^(dashboard|start|run|account|flood)$ ]] || { echo "bench: unknown part $part" >&2; exit 2; }
done
[[ $starts =~ ^[1-9][0-9]*$ ]] || { echo "bench: --starts needs a positive number" >&2; exit 2; }
# Whether the part $1 was asked for.
wanted() { [[ ",$parts," == *",$1,"* ]]; }
bin=build/bench
work=$(mktemp -d /tmp/vellumtrack-bench.XXXXXX)
site_pid=""
cleanup() {
  [[ -n "$site_pid" ]] && kill "$site_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# "name value" lines of a benchmark's output.
value() { awk -v key="$1" '$1 == key { print $2 }' "$2"; }

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One figure: name, value, floor, what the floor is, unit.
line() {
  awk -v name="$1" -v v="$2" -v floor="$3" -v what="$4" -v unit="$5" 'BEGIN {
    printf "%-46s %10.2f %-2s   floor %10.2f %-2s  %-40s ratio %5.2f\n",
           name, v, unit, floor, unit, "(" what ")", (floor > 0 ? v / floor : 0) }'
}

# Waits up to two minutes for a line starting with $2 in the file $1.
wait_for_line() {
  local tries=12000
  until grep -q -e "$2" "$1" 2>/dev/null; do
    tries=$((tries - 1))
    if [[ $tries == 0 ]]; then
      echo "bench: gave up waiting for \"$2\" in $1" >&2
      return 1
    fi
    sleep 0.01
  done
}

# A process and everything it started, by parent links.
process_tree() {
  echo "$1"
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    process_tree "$child"
  done
}

# The memory of a process tree in MB: first the memory its processes wrote themselves (their
# private dirty pages: heaps, the page's DOM and scripts, drawing buffers), then its proportional
# set size. The second also counts the tree's share of the mapped libraries and font files, a share
# that shrinks by tens of MB while other WebKit processes of the machine map the same files, and so
# moves with what else runs; the first does not.
tree_memory_mb() {
  local pid written=0 pss=0 written_kb pss_kb
  for pid in $(process_tree "$1"); do
    read -r written_kb pss_kb < <(awk '/^Private_Dirty:/ { w = $2 } /^Pss:/ { s = $2 }
      END { print w + 0, s + 0 }' /proc/"$pid"/smaps_rollup 2>/dev/null || echo "0 0")
    written=$((written + ${written_kb:-0}))
    pss=$((pss + ${pss_kb:-0}))
  done
  awk -v w="$written" -v s="$pss" 'BEGIN { printf "%.1f %.1f\n", w / 1024, s / 1024 }'
}

# Starts a program in a session of its own and waits for its line $1; sets started_ms and
# started_pid. The rest of the arguments is the command.
start_and_wait() {
  local ready=$1 out="$work/start-$RANDOM.out"
  shift
  local t0 t1
  t0=$(date +%s%N)
  setsid "$@" >"$out" 2>/dev/null &
  started_pid=$!
  wait_for_line "$out" "$ready"
  t1=$(date +%s%N)
  started_ms=$(awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.1f", ns / 1e6 }')
}

# Ends the session that start_and_wait began and waits until all of its processes are gone, so
# that the next start finds the machine as this one did.
stop_tree() {
  kill -- -"$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local tries=1000
  while kill -0 -- -"$1" 2>/dev/null && [[ $tries -gt 0 ]]; do
    tries=$((tries - 1))
    sleep 0.01
  done
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "Vellumtrack benchmark $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%F)," \
     "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# The dashboard's answer over ledgers of three sizes.
if wanted dashboard; then
"$bin/dashboard_bench" "$work" >"$work/dashboard.txt"
for rows in 1000 10000 100000; do
  line "get_dashboard_state, $rows ledger rows" "$(value "dashboard_${rows}_answer_ms" "$work/dashboard.txt")" \
       "$(value "dashboard_${rows}_raw_ms" "$work/dashboard.txt")" "raw SQLite read of the same rows" ms
done
echo "  answer $(value dashboard_100000_answer_bytes "$work/dashboard.txt" | cut -d. -f1) bytes at 100000 rows;" \
     "reading and answering every row, as before: $(value dashboard_1000_every_row_ms "$work/dashboard.txt") /" \
     "$(value dashboard_10000_every_row_ms "$work/dashboard.txt") / $(value dashboard_100000_every_row_ms "$work/dashboard.txt") ms"

# The command channel, from a page: our window and two bare WebKitGTK windows take turns, five
# rounds each; the medians count, so that one disturbed round does not. The second bare window
# keeps its handler in an isolated script world that the page reaches through DOM events, as
# ours does so that page scripts cannot reach the handler.
: >"$work/bare.all"
: >"$work/isolated.all"
: >"$work/ours.all"
for round in 1 2 3 4 5; do
  "$bin/bare_webkit_bench" roundtrip 3000 2>/dev/null >"$work/bare-$round.txt"
  "$bin/bare_webkit_bench" isolated 3000 2>/dev/null >"$work/isolated-$round.txt"
  "$bin/shell_bench" channel 10000 3000 2>/dev/null >"$work/channel-$round.txt"
  value bare_roundtrip_ms "$work/bare-$round.txt" >>"$work/bare.all"
  value isolated_roundtrip_ms "$work/isolated-$round.txt" >>"$work/isolated.all"
  value roundtrip_ms "$work/channel-$round.txt" >>"$work/ours.all"
done
bare_rt=$(median <"$work/bare.all")
ours_rt=$(median <"$work/ours.all")
line "inline command, page-side round trip" "$ours_rt" \
     "$bare_rt" "WebKit's raw script-message reply" ms
line "  the same" "$ours_rt" "$(median <"$work/isolated.all")" \
     "raw reply through an isolated world" ms
"$bin/shell_bench" channel 100000 500 2>/dev/null >"$work/channel-100k.txt"
raw_10k=$(value dashboard_10000_raw_ms "$work/dashboard.txt")
raw_100k=$(value dashboard_100000_raw_ms "$work/dashboard.txt")
line "dashboard poll from the page, 10000 rows" "$(value dashboard_poll_ms "$work/channel-1.txt")" \
     "$(awk -v a="$bare_rt" -v b="$raw_10k" 'BEGIN { print a + b }')" "raw reply + raw SQLite read" ms
line "dashboard poll from the page, 100000 rows" "$(value dashboard_poll_ms "$work/channel-100k.txt")" \
     "$(awk -v a="$bare_rt" -v b="$raw_100k" 'BEGIN { print a + b }')" "raw reply + raw SQLite read" ms
echo "  the dashboard polls every 3000 ms"
fi

# Start-up to the first answered command, and memory at rest ten seconds later: the program and a
# bare window showing the program's first screen (its Japanese text and style sheet, without its
# scripts) start one at a time, taking turns at going first; the medians count.
if wanted start; then
export VELLUMTRACK_TEST_TRACE=1 VELLUMTRACK_APP_ID="app.vellumtrack.bench.p$$"
# The bare window's page: the main window's page, its scripts left out and the first screen
# beside its empty root, as a template that the bare window shows once its first message is
# answered, as the main window's page draws that screen once its first command is answered.
screen=$(grep '^<main id="app">' bench/pages/first-screen.html)
awk -v screen="<template id=\"first-screen\">$screen</template>" '/<script/ { next }
  /<main id="app"><\/main>/ { sub(/<\/main>/, "</main>" screen) } { print }' \
  frontend/index.html >"$work/first-screen.html"
if grep -q '<script' "$work/first-screen.html" || ! grep -q 'wizard-step' "$work/first-screen.html"; then
  echo "bench: the first screen cannot be put into frontend/index.html" >&2
  exit 1
fi
# One start of $1 (bare, ours or againstN, the Nth --against): appends its time and its memory at
# rest to $work/$1-start.all, $work/$1-memory.all (written) and $work/$1-pss.all.
start_once() {
  case $1 in
    bare) start_and_wait "^answered" "$bin/bare_webkit_bench" start "$work/first-screen.html" frontend ;;
    ours) start_and_wait "^\[trace\] command " build/app/vellumtrack ;;
    against*) start_and_wait "^\[trace\] command " "${against[${1#against}]}" ;;
  esac
  echo "$started_ms" >>"$work/$1-start.all"
  sleep 10
  tree_memory_mb "$started_pid" >"$work/memory.now"
  cut -d' ' -f1 "$work/memory.now" >>"$work/$1-memory.all"
  cut -d' ' -f2 "$work/memory.now" >>"$work/$1-pss.all"
  stop_tree "$started_pid"
}
kinds=(ours bare)
for i in "${!against[@]}"; do kinds+=("against$i"); done
for kind in "${kinds[@]}"; do : >"$work/$kind-start.all"; : >"$work/$kind-memory.all"; : >"$work/$kind-pss.all"; done
for round in $(seq "$starts"); do
  # Each round begins with the next kind, so that none always goes first.
  for i in $(seq 0 $((${#kinds[@]} - 1))); do
    start_once "${kinds[$(((round - 1 + i) % ${#kinds[@]}))]}"
  done
done
for kind in "${kinds[@]}"; do
  [[ $kind == bare ]] && continue
  start_name="start to first command answered"
  memory_name="memory at rest (written, all processes)"
  if [[ $kind == against* ]]; then
    start_name="  the same, --against build ${kind#against}"
    memory_name="$start_name"
  fi
  line "$start_name" "$(median <"$work/$kind-start.all")" \
       "$(median <"$work/bare-start.all")" "bare WebKitGTK window, same first screen" ms
  line "$memory_name" "$(median <"$work/$kind-memory.all")" \
       "$(median <"$work/bare-memory.all")" "bare WebKitGTK window, same first screen" MB
done
for i in "${!against[@]}"; do echo "  --against build $i: ${against[$i]}"; done
echo "  medians of $starts starts each; the starts in ms, and the median of each round's ratio to the"
echo "  bare window's start of the same round (steadier where the load changes from round to round):"
for kind in "${kinds[@]}"; do
  paired=""
  [[ $kind != bare ]] && paired="; ratio $(paste "$work/$kind-start.all" "$work/bare-start.all" |
    awk '{ print $1 / $2 }' | median | awk '{ printf "%.2f", $1 }')"
  echo "    $kind: $(sort -g "$work/$kind-start.all" | xargs)$paired"
done
echo "  memory at rest of each start in MB, in the order of the rounds: written / PSS"
for kind in "${kinds[@]}"; do
  echo "    $kind: $(paste -d/ "$work/$kind-memory.all" "$work/$kind-pss.all" | xargs)"
done
unset VELLUMTRACK_TEST_TRACE VELLUMTRACK_APP_ID
fi

# A hostile page of the HiNotes window: 30 messages of 16 MiB to submit_bridge_result at once, of
# each shape, and one of empty strings. The goal: the program's resident memory within 300 MB
# above rest, and no turn of the main loop longer than 100 ms.
if wanted flood; then
for run in "strings 30" "arrays 30" "args-arrays 30" "empty-strings 1"; do
  # shellcheck disable=SC2086
  "$bin/shell_bench" flood $run 2>/dev/null >"$work/flood.txt"
  printf '%-46s peak %7.1f MB above rest (goal 300), after %7.1f MB, longest stall %6.1f ms (goal 100)\n' \
    "flood: $run" "$(value flood_peak_above_rest_mb "$work/flood.txt")" \
    "$(value flood_after_mb "$work/flood.txt")" "$(value flood_longest_stall_ms "$work/flood.txt")"
done
fi

wanted run || wanted account || exit 0

# A HiNotes run on the fixture site, its window hidden, against the waits it cannot avoid.
generation_ms=1500
node tests/fixtures/hinotes-site/server.mjs --port 0 >"$work/site.out" 2>&1 &
site_pid=$!
wait_for_line "$work/site.out" "^listening "
origin=$(awk '/^listening / { print $2; exit }' "$work/site.out")
# Resets the site to a plain account of $1 notes; with $2, the notes from the $2-th newest on are
# done and synchronised, listed by their titles.
scenario() {
  node -e '
    const [origin, notes, generation, historyFrom] = process.argv.slice(1);
    const options = {noteCount: Number(notes), autoCompleteMs: Number(generation), autoSyncMs: 0};
    if (historyFrom !== "") {
      options.historyFrom = Number(historyFrom);
    }
    fetch(origin + "/__fixture/scenario", {
      method: "POST", headers: {"Content-Type": "application/json"},
      body: JSON.stringify({name: "plain", options: options}),
    }).then((r) => process.exit(r.ok ? 0 : 1), () => process.exit(1));' \
    "$origin" "$1" "$generation_ms" "${2:-}"
}
# A timed run: output name, then shell_bench's run arguments after the generation time; fails
# unless it exported 3 notes.
run_of_3() {
  local name=$1
  shift
  VELLUMTRACK_HINOTES_ORIGIN="$origin" "$bin/shell_bench" run "$generation_ms" "$@" \
    2>"$work/$name.err" >"$work/$name.txt" || { cat "$work/$name.err" >&2; exit 1; }
  if [[ $(value run_notes "$work/$name.txt" | cut -d. -f1) != 3 ]]; then
    echo "bench: the run $name did not export 3" >&2
    cat "$work/$name.err" >&2
    exit 1
  fi
}
counts=(5 20)
[[ $quick == 1 ]] && counts=(5)
wanted run || counts=()
for notes in "${counts[@]}"; do
  scenario "$notes"
  VELLUMTRACK_HINOTES_ORIGIN="$origin" "$bin/shell_bench" run "$generation_ms" 2>"$work/run-$notes.err" \
    >"$work/run-$notes.txt" || { cat "$work/run-$notes.err" >&2; exit 1; }
  exported=$(value run_notes "$work/run-$notes.txt" | cut -d. -f1)
  line "HiNotes run, $notes notes on the fixture site ($exported exported)" \
       "$(awk -v ms="$(value run_ms "$work/run-$notes.txt")" 'BEGIN { print ms / 1000 }')" \
       "$(awk -v ms="$(value run_floor_ms "$work/run-$notes.txt")" 'BEGIN { print ms / 1000 }')" \
       "the waits the driver and the site impose" s
done

# An account in daily use: a run of 3 new notes amid a history the ledger already knows and
# HiNotes lists by the notes' titles, beside the same 3 notes on an account of only those; the next
# day's run on an account of 150 new notes whose first run was limited to 3; and the dashboard's
# count of the notes a run would take up, beside the list's read alone. Rounds take turns, and the
# medians count.

# The notes of the site but the 3 newest, as "id<TAB>label" lines: what the ledger knows.
history_of_site() {
  node -e '
    fetch(process.argv[1] + "/__fixture/state").then((r) => r.json()).then((state) => {
      for (const note of state.notes.slice(3)) {
        process.stdout.write(note.id + "\t" + note.fileName + "\n");
      }
    }, () => process.exit(1));' "$origin"
}
wanted account || exit 0
accounts=(3 150 1000)
rounds=3
[[ $quick == 1 ]] && rounds=1
for account in "${accounts[@]}"; do : >"$work/lived-$account.all"; done
: >"$work/second-150.all"
: >"$work/count.all"
: >"$work/list-read.all"
for round in $(seq "$rounds"); do
  for account in "${accounts[@]}"; do
    scenario "$account" 3
    history_of_site >"$work/history-$account.txt"
    if [[ $account == 1000 ]]; then
      VELLUMTRACK_HINOTES_ORIGIN="$origin" "$bin/shell_bench" count "$work/history-$account.txt" \
        2>"$work/count.err" >"$work/count.txt" || { cat "$work/count.err" >&2; exit 1; }
      value count_ms "$work/count.txt" >>"$work/count.all"
      value list_read_ms "$work/count.txt" >>"$work/list-read.all"
    fi
    run_of_3 "lived-$account" "$work/history-$account.txt"
    value run_ms "$work/lived-$account.txt" >>"$work/lived-$account.all"
  done
  scenario 150
  run_of_3 first-150 --limit 3
  run_of_3 second-150 --limit 3 --keep-ledger
  value run_ms "$work/second-150.txt" >>"$work/second-150.all"
done
floor_s=$(median <"$work/lived-3.all" | awk '{ print $1 / 1000 }')
for account in 150 1000; do
  line "HiNotes run, 3 new of $account notes" "$(median <"$work/lived-$account.all" | awk '{ print $1 / 1000 }')" \
       "$floor_s" "the same 3 on an account of only those" s
done
line "HiNotes run, 150 new notes, after a run of 3" \
     "$(median <"$work/second-150.all" | awk '{ print $1 / 1000 }')" \
     "$floor_s" "the same 3 on an account of only those" s
line "dashboard's HiNotes count, 1000 notes" "$(median <"$work/count.all" | awk '{ print $1 / 1000 }')" \
     "$(median <"$work/list-read.all" | awk '{ print $1 / 1000 }')" "the list's read alone" s

