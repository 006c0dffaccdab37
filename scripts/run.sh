#!/usr/bin/env bash
# The main job: builds the optimised configuration and runs the vesk command with the given
# options (see `scripts/run.sh --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target vesk >/dev/null
exec build/release/src/tools/vesk "$@"
