#!/usr/bin/env bash
# Instructions per delivered frame, counted by callgrind (repeatable, unlike a timing): the
# fixed-count program bench_frame_cost runs with two frame counts and the difference is divided
# by the difference in frames, so the machine's start, the open and the close drop out. Prints
# the driver's own instructions per frame (its routines' exclusive counts: the read's dispatch,
# the receive indication, the completion; the copy is the platform's and is not among them) and
# the whole program's per frame (driver and stand-in).
#   bench/frame_cost.sh [BUILD_DIR] [--json FILE] [--frames SMALL LARGE]
set -euo pipefail
build=build/release
json=""
small=640
large=6400
while (($#)); do
  case "$1" in
    --json) json=$2; shift 2 ;;
    --frames) small=$2; large=$3; shift 3 ;;
    -h|--help) sed -n 2,8p "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
program=$build/bench/bench_frame_cost
library=$build/src/libvesk_driver.a
for f in "$program" "$library"; do
  [ -e "$f" ] || { echo "frame_cost.sh: $f is missing: build the release preset first" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "frame_cost.sh: valgrind is not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The driver's routines, as callgrind names them (demangled, with their parameters).
nm -C --defined-only "$library" | awk '$2 ~ /^[Tt]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  sort -u > "$work/routines"

count() {  # frames -> "driver_ir total_ir"
  valgrind --tool=callgrind --callgrind-out-file="$work/out.$1" "$program" "$1" 2>"$work/log.$1" ||
    { cat "$work/log.$1" >&2; exit 1; }
  callgrind_annotate --threshold=100 "$work/out.$1" |
    awk -v routines="$work/routines" '
      BEGIN { while ((getline line < routines) > 0) driver[line] = 1 }
      /PROGRAM TOTALS/ { gsub(/,/, "", $1); total = $1 }
      /^ *[0-9,]+ \(/ && $0 !~ /PROGRAM TOTALS/ {
        ir = $1; gsub(/,/, "", ir)
        name = $0; sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", name); sub(/ \[[^]]*\]$/, "", name)
        sub(/^[^:]*:/, "", name)
        if (name in driver) own += ir
      }
      END { printf "%d %d\n", own, total }'
}

read -r driver_small total_small < <(count "$small")
read -r driver_large total_large < <(count "$large")
frames=$((large - small))
driver_per=$(awk -v a="$driver_small" -v b="$driver_large" -v n="$frames" 'BEGIN { printf "%.1f", (b - a) / n }')
total_per=$(awk -v a="$total_small" -v b="$total_large" -v n="$frames" 'BEGIN { printf "%.1f", (b - a) / n }')
echo "instructions per delivered 64-byte frame (callgrind, $small and $large frames):"
echo "  driver's own routines: $driver_per"
echo "  whole program:         $total_per"
if [ -n "$json" ]; then
  printf '{"driver_instructions_per_frame": %s, "program_instructions_per_frame": %s, "frames": [%s, %s]}\n' \
    "$driver_per" "$total_per" "$small" "$large" > "$json"
fi
