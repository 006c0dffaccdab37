#!/usr/bin/env bash
# The main job: builds the optimised configuration and runs the vesk command with the given
# options (see `scripts/run.sh --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# The first build takes a while (about 30 s); later ones only relink what changed. Said on
# standard error, so that the job's own output stays as it is.
if [ ! -x build/release/src/tools/vesk ]; then
  echo "run.sh: building the vesk command (release configuration, first build: about 30 s)..." >&2
fi
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vesk >/dev/null
exec build/release/src/tools/vesk "$@"
