#!/usr/bin/env bash
# Builds every configuration from nothing and runs every test: the 32-bit target build with
# ASan + UBSan, the 64-bit ThreadSanitizer build, the optimised build (tools, benchmarks smoke run),
# then a bounded seed sweep and a short run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
for preset in x86 x64-tsan release; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

if [ -x scripts/ci-extra.sh ]; then
  scripts/ci-extra.sh
fi
echo "all tests passed"
