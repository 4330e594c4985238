#!/usr/bin/env bash
# Builds everything and runs every check: the test suite in the plain build
# and under AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
for preset in dev asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== sdk"
BUILD_DIR=build/sdk scripts/sdk-check.sh

echo "== valgrind"
scripts/valgrind-host.sh
