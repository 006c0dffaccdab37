#!/usr/bin/env bash
# Builds every configuration from nothing and runs every test:
#   x86       32-bit target word size, ASan + UBSan; the race scenarios sweep $VESK_CI_SEEDS seeds
#             (default 2000) per scenario and strategy under the seeded scheduler, and are searched
#             systematically, every schedule at k=1 with c=1 (each search's line gives its count);
#             then the driver suites again on the built vesk.sys (scripts/image_suites.sh)
#   x64-tsan  64-bit, ThreadSanitizer (free-running stress; a shorter seed sweep; the same complete
#             searches, with the moved-preemption reduction)
#   release   optimised: the tests again (complete searches at k=1 with c=1 and then c=2, then k=2
#             with c=1 for up to 60 s per scenario), and the vesk command
#   fuzz      clang + libFuzzer: each harness runs for $VESK_CI_SECONDS seconds (default 60), after a
#             short run of the benchmarks (bench/compare.sh --short, the fuzzers' rates among them)
#   target    vesk.sys and the Win32 client with the mingw-w64 cross compiler; PE and layout checks
#   wine      the Win32 programs and vesk.sys in Wine's driver host, in a temporary prefix
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
ci_seeds=${VESK_CI_SEEDS:-2000}

# What each systematic search of the last test run of a preset explored, one line per scenario.
searches() {
  grep -h '^vesk search: ' "build/$1/Testing/Temporary/LastTest.log" | sort -u || true
}

build() {
  echo "=== build $1"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

echo "=== target: vesk.sys and the Win32 client, cross-compiled and checked"
target/build.sh build/target
echo "=== wine: veskctl, veskcli and vesk.sys in Wine's driver host"
tests/wine/run.sh build/target

build x86
echo "=== test x86 (seed sweeps: $ci_seeds per scenario and strategy)"
VESK_SEEDS=$ci_seeds ctest --preset x86 -j "$jobs"
searches x86
VESK_SEEDS=$ci_seeds VESK_JOBS=$jobs scripts/image_suites.sh build/target/vesk.sys
searches x86

build x64-tsan
echo "=== test x64-tsan"
VESK_SEEDS=$((ci_seeds / 10)) ctest --preset x64-tsan -j "$jobs"
searches x64-tsan

build release
echo "=== test release (systematic search: every schedule at k=1, c=1)"
VESK_SEEDS=100 ctest --preset release -j "$jobs"
searches release
echo "=== systematic search: every schedule at k=1, c=2 (release)"
VESK_CHOICES=2 ctest --preset release -R '^Search\.' -j "$jobs"
searches release
echo "=== systematic search at k=2, c=1 (release, at most 60 s per scenario)"
VESK_BOUND=2 VESK_CHOICES=1 VESK_SEARCH_SECONDS=60 ctest --preset release -R '^Search\.' -j "$jobs"
searches release

echo "=== the main job, as the README gives it"
scripts/run.sh
scripts/run.sh --help >/dev/null
echo "=== the main job on the built vesk.sys (the 32-bit command)"
scripts/run.sh --driver build/target/vesk.sys

build fuzz
echo "=== a short run of the line-rate benchmarks, the peers and the fuzzers' rates (figures only, no thresholds)"
bench/compare.sh --short --no-build --out build/compare-ci

echo "=== fuzz"
scripts/soak.sh --ci --no-build

echo "all tests passed"
