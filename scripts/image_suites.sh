#!/usr/bin/env bash
# Runs the x86 driver suites (driver, control, receive, faults, races: the seed sweeps at $VESK_SEEDS
# and the complete searches at k = 1, c = 1) on the built driver image instead of the linked driver:
# every bench of those programs loads IMAGE (VESK_DRIVER_IMAGE), with special pool on.
# Usage: scripts/image_suites.sh [IMAGE]   (default build/target/vesk.sys; the x86 preset built)
set -euo pipefail
cd "$(dirname "$0")/.."
image=$(realpath "${1:-build/target/vesk.sys}")
[[ -f $image ]] || { echo "image suites: no image at $image (target/build.sh builds it)" >&2; exit 1; }

# What cannot run on the image, one test a line, each with its reason:
excluded=(
  # They compare the handlers the driver registered with the linked driver's routines by address;
  # the image's routines are at other addresses and have no names the test could take.
  'Registration.BindAndUnbindSlotsHoldTheStubsOnlyOnFiveOneAndLaterFiveX'
  'Registration.NdisReceivesAFiveZeroLengthRecordDeclaringFourZero'
  'DispatchTable.OnlyTheSixRequestsOfTheDriverReachIt'
)
exclude=$(IFS='|'; echo "^(${excluded[*]//./\\.})\$")

echo "=== the x86 driver suites on $image (excluded: ${#excluded[@]} test(s), see scripts/image_suites.sh)"
VESK_DRIVER_IMAGE=$image ctest --preset x86 -j "${VESK_JOBS:-$(nproc)}" \
  -L '^test_(driver|control|receive|faults|races)$' -E "$exclude"
