#!/usr/bin/env bash
# Instructions per delivered frame, counted by callgrind (repeatable, unlike a timing): the
# fixed-count program bench_frame_cost runs with two frame counts and the difference is divided
# by the difference in frames, so the machine's start, the open and the close drop out. Prints,
# with the stand-in's verifier checks on and again with them off, the driver's own instructions
# per frame (its routines' exclusive counts: the read's dispatch, the receive indication, the
# completion; the copy is the platform's and is not among them), the whole program's per frame
# (driver, stand-in, client) and the routines that cost most per frame.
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
    -h|--help) sed -n 2,9p "$0"; exit 0 ;;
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

# frames mode -> "driver_ir total_ir"; every routine's exclusive count goes to $work/routines.<frames>.<mode>
count() {
  local flags=()
  [ "$2" = on ] || flags=(--checks=off)
  valgrind --tool=callgrind --callgrind-out-file="$work/out.$1.$2" "$program" "$1" "${flags[@]}" \
    2>"$work/log.$1.$2" || { cat "$work/log.$1.$2" >&2; exit 1; }
  callgrind_annotate --threshold=100 "$work/out.$1.$2" |
    awk -v routines="$work/routines" -v each="$work/routines.$1.$2" '
      BEGIN { while ((getline line < routines) > 0) driver[line] = 1 }
      /PROGRAM TOTALS/ { gsub(/,/, "", $1); total = $1 }
      /^ *[0-9,]+ \(/ && $0 !~ /PROGRAM TOTALS/ {
        ir = $1; gsub(/,/, "", ir)
        name = $0; sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", name); sub(/ \[[^]]*\]$/, "", name)
        sub(/^[^:]*:/, "", name)
        if (name in driver) own += ir
        print ir "\t" name > each
      }
      END { printf "%d %d\n", own, total }'
}

per_frame() { awk -v a="$1" -v b="$2" -v n="$((large - small))" 'BEGIN { printf "%.1f", (b - a) / n }'; }

# The costliest routines per frame of one mode: "instructions<TAB>routine" lines, parameters dropped.
top_routines() {
  awk -F'\t' -v n="$((large - small))" '
    NR == FNR { small[$2] = $1; next }
    { per = ($1 - small[$2]) / n; name = $2; sub(/\([^()]*\)( const)?$/, "", name)
      if (per >= 1) printf "%.1f\t%s\n", per, name }' \
    "$work/routines.$small.$1" "$work/routines.$large.$1" | sort -t$'\t' -k1,1 -rn | head -12
}
top_json() {  # the same as a JSON array of {"routine", "instructions"}
  top_routines "$1" | awk -F'\t' '{ name = $2; gsub(/\\/, "\\\\", name); gsub(/"/, "\\\"", name)
    printf "%s{\"routine\": \"%s\", \"instructions\": %s}", (NR > 1 ? ", " : ""), name, $1 }'
}

declare -A driver total
for mode in on off; do
  read -r driver_small total_small < <(count "$small" "$mode")
  read -r driver_large total_large < <(count "$large" "$mode")
  driver[$mode]=$(per_frame "$driver_small" "$driver_large")
  total[$mode]=$(per_frame "$total_small" "$total_large")
done
echo "instructions per delivered 64-byte frame (callgrind, $small and $large frames):"
printf '  %-24s %12s %12s\n' "" "checks on" "checks off"
printf '  %-24s %12s %12s\n' "driver's own routines:" "${driver[on]}" "${driver[off]}"
printf '  %-24s %12s %12s\n' "whole program:" "${total[on]}" "${total[off]}"
echo "  costliest routines per frame, checks on:"
top_routines on | awk -F'\t' '{ printf "    %8s  %s\n", $1, $2 }'
if [ -n "$json" ]; then
  printf '{"driver_instructions_per_frame": %s, "program_instructions_per_frame": %s, "checks_off": {"driver_instructions_per_frame": %s, "program_instructions_per_frame": %s}, "top_routines": [%s], "top_routines_checks_off": [%s], "frames": [%s, %s]}\n' \
    "${driver[on]}" "${total[on]}" "${driver[off]}" "${total[off]}" "$(top_json on)" "$(top_json off)" \
    "$small" "$large" > "$json"
fi
