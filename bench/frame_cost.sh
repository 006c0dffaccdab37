#!/usr/bin/env bash
# Instructions per frame, counted by callgrind (repeatable, unlike a timing): the fixed-count
# program bench_frame_cost runs with two frame counts and the difference is divided by the
# difference in frames, so the machine's start, the open and the close drop out. Two paths: a
# 64-byte frame delivered into a parked read (read dispatch, receive indication, completion) and
# one dropped for want of a read (the indication alone); each with the stand-in's verifier checks
# on and again off. Prints, for each, the driver's own instructions per frame (its routines'
# exclusive counts; the copy is the platform's and is not among them), the whole program's
# (driver, stand-in, client) and the routines that cost most.
# With --image PATH (a 32-bit build: BUILD_DIR defaults to build/x86-plain then), the same runs
# again with the driver loaded from the built image (vesk.sys, VESK_DRIVER_IMAGE): its own
# instructions per frame, callgrind's counts of the code in its mapped address range, beside the
# linked driver's in the same build. The image runs have special pool on, which the whole
# program's figure includes.
#   bench/frame_cost.sh [BUILD_DIR] [--json FILE] [--frames SMALL LARGE] [--image PATH]
set -euo pipefail
build=
image=
json=""
small=640
large=6400
while (($#)); do
  case "$1" in
    --json) json=$2; shift 2 ;;
    --frames) small=$2; large=$3; shift 3 ;;
    --image) image=$(realpath "$2"); shift 2 ;;
    -h|--help) sed -n 2,15p "$0"; exit 0 ;;
    *) build=$1; shift ;;
  esac
done
if [ -z "$build" ]; then
  build=build/release
  [ -z "$image" ] || build=build/x86-plain
fi
[ -z "$image" ] || [ -f "$image" ] || { echo "frame_cost.sh: no image at $image (target/build.sh builds it)" >&2; exit 1; }
program=$build/bench/bench_frame_cost
library=$build/src/libvesk_driver.a
for f in "$program" "$library"; do
  [ -e "$f" ] || { echo "frame_cost.sh: $f is missing: build the release preset (x86-plain with --image) first" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "frame_cost.sh: valgrind is not installed" >&2; exit 1; }
((large > small)) || { echo "frame_cost.sh: the second frame count must be the larger" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The driver's routines, as callgrind names them (demangled, with their parameters).
nm -C --defined-only "$library" | awk '$2 ~ /^[Tt]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  sort -u > "$work/routines"

# count FRAMES PATH CHECKS [image]: every routine's exclusive count, "ir<TAB>driver?<TAB>name"
# lines, in $work/FRAMES.PATH.CHECKS[.image]; the program's total on the first line, named
# "*total*". With "image" the driver runs from $image; code without a name (the image's) is
# named by its address, and $out.log says where the image lies.
count() {
  local flags=()
  [ "$2" = delivered ] || flags+=(--dropped)
  [ "$3" = on ] || flags+=(--checks=off)
  local out="$work/$1.$2.$3${4:+.$4}"
  local environment=(env -u VESK_DRIVER_IMAGE)
  [ -z "${4:-}" ] || environment=(env VESK_DRIVER_IMAGE="$image")
  "${environment[@]}" valgrind --tool=callgrind --callgrind-out-file="$out.cg" "$program" "$1" "${flags[@]}" \
    2>"$out.log" || { cat "$out.log" >&2; exit 1; }
  # --auto=no: the annotated source that follows the table has count lines of its own.
  callgrind_annotate --threshold=100 --auto=no "$out.cg" |
    awk -v routines="$work/routines" '
      BEGIN { while ((getline line < routines) > 0) driver[line] = 1 }
      /PROGRAM TOTALS/ { gsub(/,/, "", $1); printf "%s\t0\t*total*\n", $1 }
      /^ *[0-9,]+ \(/ && $0 !~ /PROGRAM TOTALS/ {
        ir = $1; gsub(/,/, "", ir)
        name = $0; sub(/^ *[0-9,]+ \( *[0-9.]+%\) +/, "", name); sub(/ \[[^]]*\]$/, "", name)
        sub(/^[^:]*:/, "", name)
        printf "%s\t%d\t%s\n", ir, (name in driver), name
      }' > "$out"
}

for path in delivered dropped; do
  for checks in on off; do
    count "$small" "$path" "$checks"
    count "$large" "$path" "$checks"
    if [ -n "$image" ]; then
      count "$small" "$path" "$checks" image
      count "$large" "$path" "$checks" image
    fi
  done
done

python3 - "$work" "$small" "$large" "$json" "$image" <<'EOF'
import json, re, sys

work, small, large, out, image = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
frames = large - small


def image_range(stem):  # "image: BASE SIZE" in the run's log
    with open(f"{stem}.log") as f:
        for line in f:
            if line.startswith("image: "):
                base, size = (int(v, 16) for v in line.split()[1:3])
                return base, base + size
    sys.exit(f"frame_cost.sh: {stem}.log does not say where the image lies")


def read(path, checks, count, from_image=False):
    stem = f"{work}/{count}.{path}.{checks}" + (".image" if from_image else "")
    span = image_range(stem) if from_image else None
    routines = {}
    with open(stem) as f:
        for line in f:
            ir, driver, name = line.rstrip("\n").split("\t", 2)
            if span:  # the image's code: named by its address inside the mapped range
                mine = re.fullmatch(r"0x[0-9a-fA-F]+", name) is not None and span[0] <= int(name, 16) < span[1]
            else:
                mine = driver == "1"
            # A routine with code inlined from other files (the platform's macros and inlines) has
            # one line per file: its count is their sum.
            before = routines.get(name, (0, mine))[0]
            routines[name] = (before + int(ir), mine)
    return routines


def short(name):  # the parameter list goes: the names are long enough
    return re.sub(r"\((?:[^()]|\([^()]*\))*\)( const)?$", "", name)


def per_frame(path, checks, from_image=False):
    a, b = read(path, checks, small, from_image), read(path, checks, large, from_image)
    each = {name: ((ir - a.get(name, (0, False))[0]) / frames, driver) for name, (ir, driver) in b.items()}
    total = each.pop("*total*")[0]
    driver = sum(v for v, d in each.values() if d)
    ranked = sorted(((v, short(n), d) for n, (v, d) in each.items() if v >= 1), reverse=True)
    return {
        "driver_instructions_per_frame": round(driver, 1),
        "program_instructions_per_frame": round(total, 1),
        "top_routines": [{"routine": n, "instructions": round(v, 1)} for v, n, d in ranked[:12]],
        "driver_routines": [{"routine": n, "instructions": round(v, 1)} for v, n, d in ranked if d][:6],
    }


result = {}
for path in ("delivered", "dropped"):
    on, off = per_frame(path, "on"), per_frame(path, "off")
    on["checks_off"] = off
    if image:
        on["image"] = per_frame(path, "on", True)
        on["image"]["checks_off"] = per_frame(path, "off", True)
    result[path] = on
# The delivered path's figures stay at the top level as well, as the report reads them.
report = dict(result["delivered"])
report["dropped"] = result["dropped"]
report["frames"] = [small, large]
if image:
    report["image_path"] = image

print(f"instructions per 64-byte frame (callgrind, {small} and {large} frames):")
print(f"  {'':34} {'checks on':>10} {'checks off':>10}")
for path, what in (("delivered", "delivered into a parked read"), ("dropped", "dropped, no read parked")):
    r = result[path]
    print(f"  {what}")
    print(f"    {'driver own routines':32} {r['driver_instructions_per_frame']:>10} "
          f"{r['checks_off']['driver_instructions_per_frame']:>10}")
    print(f"    {'whole program':32} {r['program_instructions_per_frame']:>10} "
          f"{r['checks_off']['program_instructions_per_frame']:>10}")
    print("    costliest routines, checks on: " +
          ", ".join(f"{t['routine']} {t['instructions']:.0f}" for t in r["top_routines"][:6]))
    if image:
        i = r["image"]
        print(f"    {'the image own code':32} {i['driver_instructions_per_frame']:>10} "
              f"{i['checks_off']['driver_instructions_per_frame']:>10}")
        print(f"    {'whole program, image run':32} {i['program_instructions_per_frame']:>10} "
              f"{i['checks_off']['program_instructions_per_frame']:>10}")
if out:
    with open(out, "w") as f:
        json.dump(report, f, indent=1)
EOF
