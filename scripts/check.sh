#!/usr/bin/env bash
# Builds everything and runs every check: the test suite in the plain build
# and under AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer,
# the SDK from an install, a short fuzzing run, and the reference host on
# the sample under valgrind. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

echo "== layers"
scripts/check-layers.sh

jobs=$(nproc)
checks=0
for preset in dev asan tsan; do
  echo "== tests, $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  checks=$((checks + 1))
done

echo "== sdk"
BUILD_DIR=build/sdk scripts/sdk-check.sh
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
