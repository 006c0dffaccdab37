#!/usr/bin/env bash
# Runs the x86 driver suites (driver, control, receive, faults, races: the seed sweeps at $VESK_SEEDS
# and the complete searches at k = 1, c = 1) on the built driver image instead of the linked driver:
# every bench of those programs loads IMAGE (VESK_DRIVER_IMAGE), with special pool on.
# Usage: scripts/image_suites.sh [IMAGE]   (default build/target/vesk.sys; the x86 preset built)
set -euo pipefail
cd "$(dirname "$0")/.."
image=$(realpath "${1:-build/target/vesk.sys}")
[[ -f $image ]] || { echo "image suites: no image at $image (target/build.sh builds it)" >&2; exit 1; }

source scripts/image_exclusions.sh  # what cannot run on the image, with the reasons

echo "=== the x86 driver suites on $image (excluded: ${#image_excluded[@]} test(s), see scripts/image_exclusions.sh)"
VESK_DRIVER_IMAGE=$image ctest --preset x86 -j "${VESK_JOBS:-$(nproc)}" \
  -L '^test_(driver|control|receive|faults|races)$' -E "$(image_exclusion_regex)"
