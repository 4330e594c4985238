#!/usr/bin/env bash
# Builds everything and runs every check: first that every tracked C++ file
# is clang-format clean and clang-tidy on the files that changed, then the
# test suite in the plain build and under AddressSanitizer+
# UndefinedBehaviorSanitizer and ThreadSanitizer, the Release build with the
# default compiler, its tests and its benchmarks (each run once briefly),
# the SDK from an install, the Debian packages installed and removed again,
# a short fuzzing run, and the reference host on the sample under valgrind.
# Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
checks=0

echo "== format"
scripts/check-format.sh
checks=$((checks + 1))

echo "== layers"
scripts/check-layers.sh

echo "== tidy, changed files"
scripts/check-tidy.sh
checks=$((checks + 1))

jobs=$(nproc)
# The dev, sanitizer and ci presets make every warning an error.
for preset in dev asan tsan ci; do
  echo "== tests, $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  checks=$((checks + 1))
done

# Every benchmark once, for about a millisecond: this proves that they run,
# not how fast anything is (bench/README.md says how to measure). The ci
# build made them with the bench preset's compiler and optimisation.
echo "== benchmarks, ci build"
bench=build/ci/bench
"$bench/tdd_bench" --benchmark_min_time=0.001 >/dev/null
"$bench/tdd_bench_parts" --benchmark_min_time=0.001 >/dev/null
"$bench/tdd_lock_bench" --benchmark_min_time=0.001 >/dev/null
scenarios=$("$bench/tdd_profile" --list 2>&1 | sed -n 's/^scenarios: //p')
[[ -n $scenarios ]] || { echo "tdd_profile --list names no scenario" >&2; exit 1; }
for scenario in $scenarios; do
  "$bench/tdd_profile" "$scenario" 1000 >/dev/null
done
checks=$((checks + 1))

echo "== sdk"
BUILD_DIR=build/sdk scripts/sdk-check.sh
checks=$((checks + 1))

echo "== packages"
JOBS=$jobs scripts/package-check.sh
checks=$((checks + 1))

if [[ -x tests/fuzz/run.sh ]]; then
  echo "== fuzz"
  tests/fuzz/run.sh
  checks=$((checks + 1))
fi

echo "== valgrind"
scripts/valgrind-host.sh
checks=$((checks + 1))

echo "check: $checks passed, 0 failed"
