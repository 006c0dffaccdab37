#!/usr/bin/env bash
# The main job: builds the optimised configuration and runs the vesk command with the given
# options (see `scripts/run.sh --help`). With --driver PATH (the built vesk.sys, which is 32-bit x86
# code) it builds and runs the 32-bit command instead (the x86-plain configuration), which loads
# the image in place of the linked driver.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
preset=release
image=
previous=
for arg in "$@"; do
  case $arg in
    --driver) preset=x86-plain ;;
    --driver=*) preset=x86-plain; image=${arg#--driver=} ;;
  esac
  [ "$previous" = --driver ] && image=$arg
  previous=$arg
done
# The image the target build makes is built when it is not there yet (a fresh clone).
if [ -n "$image" ] && [ "$(realpath -m "$image")" = "$(realpath -m build/target/vesk.sys)" ] && [ ! -f "$image" ]; then
  echo "run.sh: building $image (target/build.sh)..." >&2
  target/build.sh build/target >/dev/null
fi
# The first build takes a while (about 30 s); later ones only relink what changed. Said on
# standard error, so that the job's own output stays as it is.
if [ ! -x "build/$preset/src/tools/vesk" ]; then
  echo "run.sh: building the vesk command ($preset configuration, first build: about 30 s)..." >&2
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target vesk >/dev/null
exec "build/$preset/src/tools/vesk" "$@"
