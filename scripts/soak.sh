#!/usr/bin/env bash
# Long runs that look for faults no single test run finds: seed sweeps of the race scenarios
# (tests/races, program test_races) and the libFuzzer harnesses (fuzz/), side by side, for as
# long as asked. Everything found is kept under soak/ (not committed):
#
#   soak/seeds.txt               every failing race run: scenario, seed, strategy, what failed, and
#                                the command that replays exactly that run
#   soak/search.txt              the systematic search of every race scenario at k=2 and k=3 (c=1),
#                                k=2 (c=2) and k=1 (every choice): one report line per scenario and
#                                pair of bounds (schedules, complete or cut
#                                by the time budget), and every failure with its replay line
#   soak/corpus/<harness>/       inputs the fuzzer found that reach new code (fuzz/corpus/<harness>
#                                is read, never written)
#   soak/crashes/<harness>/      inputs that crashed, hung or leaked (crash-*, timeout-*, leak-*,
#                                oom-*); replay one with: build/fuzz/fuzz/fuzz_<harness> FILE
#                                (VESK_FUZZ_TRACE=1 in front prints what the input does)
#   soak/memcheck.txt            the driver, control and receive suites on the built vesk.sys under
#                                valgrind's memcheck (32-bit build without sanitizers), once per soak:
#                                each program's outcome and valgrind's error count
#   soak/logs/                   the output of every run
#
# Usage:
#   scripts/soak.sh DURATION        e.g. 8h, 45m, 600s or 600: sweeps and fuzzers all run that long
#   scripts/soak.sh --ci            each fuzzer for 60 s ($VESK_CI_SECONDS) on its committed corpus,
#                                   side by side (CI); finds go to soak/ci/, and the script fails if
#                                   any fuzzer found a fault
#   scripts/soak.sh --promote       merges soak/corpus/<harness> into fuzz/corpus/<harness>: only
#                                   inputs that add coverage are copied (review, then commit them)
# Options:
#   --races-only, --fuzz-only       run one side only
#   --chunk N                       seeds per scenario and strategy in one sweep (default 500); the
#                                   sweep goes on from the next seed after each chunk (the chunk
#                                   running at the deadline finishes)
#                                   (a chunk that runs past $VESK_CHUNK_TIMEOUT s, default 3600,
#                                   is stopped and recorded)
#   --search-seconds N              time budget of the systematic search per scenario and bound
#                                   (default 1800); the search runs beside the sweeps
#   --first-seed N                  where the sweep starts (default: after the last soak's, kept
#                                   in soak/next-seed)
#   --fork N                        libFuzzer processes per harness (default 1)
#   --no-build                      use the builds as they are
# Builds: the race sweeps use the x86 preset (ASan + UBSan) in $VESK_RACES_BUILD (default build/x86),
# the memcheck run the x86-plain preset in build/x86-plain and the image of target/build.sh,
# the fuzzers the fuzz preset in $VESK_FUZZ_BUILD (default build/fuzz). A crash input becomes a
# regression seed once the fault is fixed: copy it to fuzz/corpus/<harness>/regress-<what>.
set -euo pipefail
cd "$(dirname "$0")/.."

harnesses=(control receive nic_binding image)
mode=soak
races=1
fuzz=1
chunk=500
search_seconds=1800
first_seed=
fork=1
build=1
duration=
fuzz_build=${VESK_FUZZ_BUILD:-build/fuzz}
races_build=${VESK_RACES_BUILD:-build/x86}
plain_build=build/x86-plain
memcheck_programs=(test_driver test_control test_receive)

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit "${1:-0}"; }

seconds_of() {
  local text=$1
  case "$text" in
    *h) echo $((${text%h} * 3600)) ;;
    *m) echo $((${text%m} * 60)) ;;
    *s) echo "${text%s}" ;;
    *) echo "$text" ;;
  esac
}

while (($#)); do
  case "$1" in
    --ci) mode=ci ;;
    --promote) mode=promote ;;
    --races-only) fuzz=0 ;;
    --fuzz-only) races=0 ;;
    --chunk) chunk=$2; shift ;;
    --search-seconds) search_seconds=$2; shift ;;
    --first-seed) first_seed=$2; shift ;;
    --fork) fork=$2; shift ;;
    --no-build) build=0 ;;
    -h|--help) usage ;;
    -*) echo "soak.sh: unknown option $1" >&2; usage 2 ;;
    *) duration=$1 ;;
  esac
  shift
done

for number in "$chunk" "$fork" "$search_seconds" ${first_seed:+"$first_seed"}; do
  [[ $number =~ ^[0-9]+$ ]] || { echo "soak.sh: '$number' is not a number" >&2; exit 2; }
done

fuzzer() { echo "$fuzz_build/fuzz/fuzz_$1"; }

build_fuzzers() {
  ((build)) || return 0
  cmake --preset fuzz -B "$fuzz_build" >/dev/null
  cmake --build "$fuzz_build" -j "$(nproc)" --target "${harnesses[@]/#/fuzz_}"
}

build_races() {
  ((build)) || return 0
  cmake --preset x86 -B "$races_build" >/dev/null
  cmake --build "$races_build" -j "$(nproc)" --target test_races
}

build_memcheck() {
  ((build)) || return 0
  target/build.sh build/target >/dev/null
  cmake --preset x86-plain >/dev/null
  cmake --build --preset x86-plain -j "$(nproc)" --target "${memcheck_programs[@]}"
}

# ---------------------------------------------------------------------------------------------
# --promote

if [[ $mode == promote ]]; then
  build_fuzzers
  mkdir -p soak/logs
  for h in "${harnesses[@]}"; do
    [[ -d soak/corpus/$h ]] || continue
    before=$(ls "fuzz/corpus/$h" | wc -l)
    "$(fuzzer "$h")" -merge=1 "fuzz/corpus/$h" "soak/corpus/$h" >"soak/logs/promote-$h.log" 2>&1
    echo "$h: $(( $(ls "fuzz/corpus/$h" | wc -l) - before )) input(s) added to fuzz/corpus/$h"
  done
  exit 0
fi

# ---------------------------------------------------------------------------------------------
# Running fuzzers

pids=()
# Stops a process this script started and everything it started in turn, by process id.
stop_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
stop_children() {
  local pid
  for pid in "${pids[@]}"; do stop_tree "$pid"; done
}
trap 'stop_children; exit 130' INT TERM

# run_fuzzer HARNESS SECONDS WORK_CORPUS CRASH_DIR LOG: new inputs go to WORK_CORPUS, the committed
# corpus is read as well. Long runs go in slices of at most an hour, each a new process that starts
# from the corpus so far: every input builds a machine, whose threads leave a little memory in the
# sanitizer runtime's thread registry, so one process would grow without bound.
run_fuzzer() {
  local h=$1 seconds=$2 work=$3 crashes=$4 log=$5
  mkdir -p "$work" "$crashes"
  local options=(-timeout=30 -rss_limit_mb=4096 -max_len=4096 -artifact_prefix="$crashes/" -print_final_stats=1)
  ((fork > 1)) && options+=(-fork="$fork" -ignore_crashes=1)
  local end=$(($(date +%s) + seconds)) left slice=1
  : >"$log"
  local began status
  while left=$((end - $(date +%s))); ((left > 0)); do
    echo "=== slice $slice, $(date '+%F %T')" >>"$log"
    began=$(date +%s)
    status=0
    "$(fuzzer "$h")" "${options[@]}" -max_total_time=$((left < 3600 ? left : 3600)) "$work" "fuzz/corpus/$h" \
      >>"$log" 2>&1 || status=$?
    # A fault stops the process; fuzzing goes on in a new one, unless it fails again at once (an
    # input of the corpus itself fails).
    if ((status != 0 && $(date +%s) - began < 30)); then
      echo "=== stopped: the fuzzer failed within 30 s of starting (status $status)" >>"$log"
      return 1
    fi
    slice=$((slice + 1))
  done
}

found_in() { ls "$1" 2>/dev/null | grep -E '^(crash|timeout|leak|oom)-' || true; }

# ---------------------------------------------------------------------------------------------
# --ci

if [[ $mode == ci ]]; then
  build_fuzzers
  seconds=${VESK_CI_SECONDS:-60}
  root=soak/ci
  rm -rf "$root"
  mkdir -p "$root/logs"
  for h in "${harnesses[@]}"; do
    run_fuzzer "$h" "$seconds" "$root/corpus/$h" "$root/crashes/$h" "$root/logs/$h.log" &
    pids+=($!)
  done
  failed=0
  for i in "${!harnesses[@]}"; do
    h=${harnesses[$i]}
    wait "${pids[$i]}" || true
    runs=$(grep 'stat::number_of_executed_units' "$root/logs/$h.log" | awk '{sum += $2} END {print sum}')
    finds=$(found_in "$root/crashes/$h")
    if [[ -n $finds ]]; then
      failed=1
      echo "fuzz_$h: FOUND A FAULT ($root/logs/$h.log):"
      grep -m3 -E 'vesk fuzz check failed|verifier|ERROR: (libFuzzer|AddressSanitizer)|runtime error' "$root/logs/$h.log" || true
      for f in $finds; do echo "  replay: $(fuzzer "$h") $root/crashes/$h/$f"; done
    else
      echo "fuzz_$h: ${runs:-?} inputs in ${seconds}s, no fault"
    fi
  done
  exit "$failed"
fi

# ---------------------------------------------------------------------------------------------
# The soak

[[ -n $duration ]] || { echo "soak.sh: give a duration (e.g. 8h), --ci or --promote" >&2; usage 2; }
total=$(seconds_of "$duration")
[[ $total =~ ^[0-9]+$ && $total -gt 0 ]] || { echo "soak.sh: '$duration' is not a duration" >&2; exit 2; }

mkdir -p soak/logs
((fuzz)) && build_fuzzers
((races)) && build_races
((races)) && build_memcheck
start=$(date +%s)
deadline=$((start + total))
echo "soak: $((total / 60)) min, started $(date -d "@$start" '+%F %T'); finds go to soak/"

# Sweeps the Races.* scenarios chunk after chunk until the deadline; every failure a chunk prints is kept with its replay
# command, and the next chunk starts after it.
sweep_races() {
  local program=$races_build/tests/test_races
  [[ -x $program ]] || program=$(find "$races_build" -name test_races -type f -perm -u+x | head -n 1)
  [[ -n $program ]] || { echo "soak: test_races not built" >&2; return 1; }
  local seed=${first_seed:-$(cat soak/next-seed 2>/dev/null || echo 1)}
  local chunks=0 failures=0 log status chunk_timeout=${VESK_CHUNK_TIMEOUT:-3600}
  while (($(date +%s) < deadline)); do
    log=soak/logs/races-$seed.log
    status=0
    VESK_SEEDS=$chunk VESK_FIRST_SEED=$seed timeout -k 30 "$chunk_timeout" "$program" --gtest_filter='Races.*' \
      >"$log" 2>&1 || status=$?
    if grep -q 'vesk sweep: FAILED' "$log"; then
      # Each failure is printed by the sweep and again by the failing test: kept once.
      {
        echo "# $(date '+%F %T') seeds $seed to $((seed + chunk - 1)) ($log)"
        grep -E 'vesk sweep: (FAILED|replay)' "$log" | sed 's/^vesk sweep: //' | awk '!seen[$0]++'
      } >>soak/seeds.txt
      failures=$((failures + $(grep 'vesk sweep: FAILED' "$log" | sort -u | wc -l)))
    elif ((status != 0)) || ! grep -q '\[  PASSED  \]' "$log"; then
      local why="the program stopped (status $status) without a sweep failure"
      ((status == 124)) && why="the sweep did not end within ${chunk_timeout} s"
      echo "# $(date '+%F %T') seeds $seed to $((seed + chunk - 1)): $why; see $log" >>soak/seeds.txt
      failures=$((failures + 1))
    else
      rm -f "$log"
    fi
    seed=$((seed + chunk))
    chunks=$((chunks + 1))
    echo "$seed" >soak/next-seed
  done
  echo "races: $chunks chunk(s) of $chunk seeds per scenario and strategy, up to seed $((seed - 1)); $failures failure(s)"
}

# Searches every Search.* scenario systematically at k=2 and then k=3 with one adapter choice
# (c=1), then at k=2 with c=2 and at k=1 with every choice, each scenario for at most
# $search_seconds per pair of bounds; says which bounds each scenario completed.
search_races() {
  local program=$races_build/tests/test_races
  [[ -x $program ]] || program=$(find "$races_build" -name test_races -type f -perm -u+x | head -n 1)
  [[ -n $program ]] || { echo "soak: test_races not built" >&2; return 1; }
  local bounds k c log
  for bounds in 2:1 3:1 2:2 1:all; do
    k=${bounds%:*} c=${bounds#*:}
    log=soak/logs/search-k$k-c$c.log
    VESK_BOUND=$k VESK_CHOICES=$c VESK_SEARCH_SECONDS=$search_seconds "$program" --gtest_filter='Search.*' >"$log" 2>&1 || true
    {
      echo "# $(date '+%F %T') k=$k c=$c, at most ${search_seconds}s per scenario ($log)"
      grep -E '^vesk (search: |sweep: (FAILED|replay))' "$log" | awk '!seen[$0]++'
    } >>soak/search.txt
    echo "search k=$k c=$c: $(grep -c ', complete;' "$log" || true) scenario(s) complete, $(grep -c 'cut by the budget' "$log" || true) cut by the budget, $(grep -c 'vesk sweep: FAILED' "$log" || true) failure line(s)"
  done
}

# The driver suites on the built image under memcheck, once: the image's code is seen by no
# sanitizer, and special pool catches only what crosses a block's end.
memcheck_image() {
  source scripts/image_exclusions.sh
  # Also left out here: the receive stress tests, whose threads spin on four processors, run one at
  # a time under valgrind and pass the I/O manager's wait limit before their frames get through.
  local filter
  filter="$(image_exclusion_filter):StationStress.*:Stress.*"
  local program log status errors
  for program in "${memcheck_programs[@]}"; do
    log=soak/logs/memcheck-$program.log
    status=0
    VESK_DRIVER_IMAGE=$(realpath build/target/vesk.sys) GTEST_FILTER=$filter \
      valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes "$plain_build/tests/$program" >"$log" 2>&1 ||
      status=$?
    errors=$(grep -Eo 'ERROR SUMMARY: [0-9]+' "$log" | tail -n 1 | grep -Eo '[0-9]+$' || echo '?')
    echo "# $(date '+%F %T') $program on build/target/vesk.sys: status $status, memcheck errors $errors ($log)" \
      >>soak/memcheck.txt
  done
  echo "memcheck: ${#memcheck_programs[@]} program(s) on the image; soak/memcheck.txt"
}

names=()
if ((races)); then
  memcheck_image &
  pids+=($!)
  names+=(memcheck)
  sweep_races &
  pids+=($!)
  names+=(races)
  search_races &
  pids+=($!)
  names+=(search)
fi
if ((fuzz)); then
  for h in "${harnesses[@]}"; do
    run_fuzzer "$h" "$total" "soak/corpus/$h" "soak/crashes/$h" "soak/logs/fuzz-$h.log" &
    pids+=($!)
    names+=("fuzz_$h")
  done
fi
for i in "${!pids[@]}"; do wait "${pids[$i]}" || echo "soak: ${names[$i]} ended with an error" >&2; done

echo "soak: done after $(( ($(date +%s) - start) / 60 )) min"
((races)) && [[ -s soak/seeds.txt ]] && echo "failing seeds and their replay commands: soak/seeds.txt"
((races)) && echo "systematic search, per scenario and bound: soak/search.txt"
((races)) && echo "the suites on the image under memcheck: soak/memcheck.txt"
if ((fuzz)); then
  for h in "${harnesses[@]}"; do
    finds=$(found_in "soak/crashes/$h")
    echo "fuzz_$h: $(ls "soak/corpus/$h" | wc -l) corpus input(s) in soak/corpus/$h; $(echo -n "$finds" | grep -c . || true) find(s)"
    for f in $finds; do echo "  replay: $(fuzzer "$h") soak/crashes/$h/$f"; done
  done
  echo "to add the new corpus inputs to fuzz/corpus: scripts/soak.sh --promote"
fi
