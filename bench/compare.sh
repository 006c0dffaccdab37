#!/usr/bin/env bash
# Runs every line-rate benchmark and sets vesk beside the Linux peers measured in the same run:
# prints one table (frames/s and ns/frame for vesk on one processor, across 1-8 processors, the
# dropped path and 1514-byte frames, each peer, the fuzzers' inputs per second, and each goal met
# or its gap with the reason the measurements give), and writes the same figures as JSON and a PNG
# plot of frames/s against processors and frame size. Each receiver's CPU time per frame stands
# beside its rate; a peer is offered frames by more senders until it saturates (its row says how
# many, and whether it did), and the goals are judged on CPU per frame. Every vesk figure comes
# twice, with the stand-in's verifier checks on (as the tests run) and off, in columns side by side;
# goals are judged with them on. The fuzzers' rates need the fuzz preset's build (made unless
# --no-build).
#   bench/compare.sh [--short] [--no-build] [--out DIR]
#     --short     seconds, not minutes: what CI runs so the benchmarks cannot rot (no thresholds)
#     --no-build  use the release build as it is
#     --out DIR   where results.json, table.txt and plot.png go (default build/compare)
# The peers need root (a network namespace of their own over a veth pair); without it their rows
# say "not run: not root". The plot needs gnuplot, the instruction count valgrind: both Debian
# packages, installed when missing and possible.
set -euo pipefail
cd "$(dirname "$0")/.."
short=0
build=1
out=build/compare
while (($#)); do
  case "$1" in
    --short) short=1; shift ;;
    --no-build) build=0; shift ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n 2,17p "$0"; exit 0 ;;
    *) echo "compare.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done

need=()
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
command -v valgrind >/dev/null || need+=(valgrind)
if ((${#need[@]})); then
  if [ "$(id -u)" -eq 0 ] || command -v sudo >/dev/null; then
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "installing: ${need[*]}"
    $sudo apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
  fi
fi

if ((build)); then
  scripts/deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target bench_delivery bench_peers bench_frame_cost
  live_targets=(vesk)  # the live capture's load program exists where libpcap does
  cmake --build --preset release --target help | grep -qw bench_veth_load && live_targets+=(bench_veth_load)
  cmake --build --preset release -j "$(nproc)" --target "${live_targets[@]}"
  cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$(nproc)" --target fuzz_control fuzz_receive
fi
bin=build/release/bench
mkdir -p "$out"

# A full run measures each figure five times, the runs of all figures interleaved at random so
# that checks on and off see the same load, and reports the medians.
if ((short)); then min_time=0.01; repetitions=1; peer_seconds=0.2; frames=(128 640); live_count=100000; fuzz_seconds=2
else min_time=0.2; repetitions=5; peer_seconds=1; frames=(640 6400); live_count=500000; fuzz_seconds=20; fi

echo "=== vesk: bench_delivery"
"$bin/bench_delivery" --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving="$( ((repetitions > 1)) && echo true || echo false)" \
  --benchmark_report_aggregates_only=false --benchmark_format=console \
  --benchmark_out="$out/delivery.json" --benchmark_out_format=json
echo "=== peers: bench_peers"
"$bin/bench_peers" --seconds "$peer_seconds" --json "$out/peers.json"
echo "=== the driver's instructions per frame: callgrind"
if command -v valgrind >/dev/null; then
  bench/frame_cost.sh build/release --frames "${frames[@]}" --json "$out/frame_cost.json"
else
  echo '{"status": "not run: valgrind is not installed"}' > "$out/frame_cost.json"
fi
echo "=== live capture on a veth: vesk capture -i against tcpdump -w, libpcap against AF_PACKET"
bench/capture_vs_tcpdump.sh --count "$live_count" --json "$out/live.json"

echo "=== fuzzers: inputs per second, one process each, from the committed corpus"
fuzz_rates() {  # -> {"control": {...}, "receive": {...}} or a status
  local first=1
  printf '{'
  for h in control receive; do
    local harness=build/fuzz/fuzz/fuzz_$h scratch
    ((first)) || printf ', '
    first=0
    if [ ! -x "$harness" ]; then
      printf '"%s": {"status": "not run: no fuzz build (cmake --preset fuzz)"}' "$h"
      continue
    fi
    scratch=$(mktemp -d)
    # New inputs go to the scratch folder (the first one); the committed corpus is only read.
    "$harness" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$scratch" "fuzz/corpus/$h" \
      >"$out/fuzz_$h.log" 2>&1 || true
    rm -rf "$scratch"
    local runs rate
    runs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$out/fuzz_$h.log")
    rate=$(awk '/stat::average_exec_per_sec/ { print $2 }' "$out/fuzz_$h.log")
    if [ -n "$runs" ] && [ -n "$rate" ]; then
      printf '"%s": {"status": "run", "inputs": %s, "inputs_per_second": %s, "seconds": %s}' "$h" "$runs" "$rate" "$fuzz_seconds"
    else
      printf '"%s": {"status": "failed: see %s"}' "$h" "$out/fuzz_$h.log"
    fi
  done
  printf '}\n'
}
fuzz_rates > "$out/fuzz.json"

python3 bench/compare_report.py "$out"
if command -v gnuplot >/dev/null; then
  gnuplot "$out/plot.gp" && echo "plot: $out/plot.png"
else
  echo "plot: not drawn: gnuplot is not installed"
fi
