#!/usr/bin/env bash
# Builds everything and runs every check: first that every tracked C++ file
# is clang-format clean and clang-tidy on the files that changed, then the
# test suite under AddressSanitizer+UndefinedBehaviorSanitizer and
# ThreadSanitizer and in the Release build with the default compiler, which
# also makes the benchmarks (each run once briefly),
# the SDK from an install, the Debian packages installed and removed again,
# a short fuzzing run, and the reference host on the sample under valgrind.
# Stops at the first failure; of the last two groups, which run side by
# side, each finishes.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
checks=0
# Each step's heading says when it began, for finding what a slow run spent.
step() { echo "== $1 (at $((SECONDS / 60))m$((SECONDS % 60))s)"; }

step "format"
scripts/check-format.sh
checks=$((checks + 1))

step "layers"
scripts/check-layers.sh

step "tidy, changed files"
scripts/check-tidy.sh
checks=$((checks + 1))

jobs=$(nproc)
# The sanitizer and ci presets make every warning an error. The dev preset
# (g++ at -O0) is left to developers: the ci build is the same compiler with
# its optimiser's warnings on top, and the module has no assertions that
# only a debug build would check. Tests wait on child programs and servers
# as much as they compute, so a few more run at once than there are cores.
for preset in asan tsan ci; do
  step "tests, $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$((jobs + 2))"
  checks=$((checks + 1))
done

# Every benchmark once, for about a millisecond: this proves that they run,
# not how fast anything is (bench/README.md says how to measure). The ci
# build made them with the bench preset's compiler and optimisation.
step "benchmarks, ci build"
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

# What is left spends much of its time on one core: the SDK check's probes
# and ABI comparison, the packages' install and removal, the fuzzers and
# valgrind. It runs as two groups side by side, so that one group's builds
# fill the core that the other leaves idle; each group's output is shown
# once both are done. The SDK check's tree, built for /usr, is the one the
# packages are made from: the module and tdd-host are built once for both.
sdk_and_packages() {
  step "sdk"
  BUILD_DIR=build/sdk scripts/sdk-check.sh
  step "packages"
  BUILD_DIR=build/sdk BUILD_TYPE=RelWithDebInfo JOBS=$jobs scripts/package-check.sh
}
fuzz_and_valgrind() {
  if [[ -x tests/fuzz/run.sh ]]; then
    step "fuzz"
    tests/fuzz/run.sh
  fi
  step "valgrind"
  scripts/valgrind-host.sh build/ci
}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
sdk_and_packages >"$logs/sdk" 2>&1 &
sdk_group=$!
fuzz_and_valgrind >"$logs/fuzz" 2>&1 &
fuzz_group=$!
failed=0
if wait "$sdk_group"; then
  checks=$((checks + 2))
else
  failed=$((failed + 1))
fi
if wait "$fuzz_group"; then
  checks=$((checks + 1))
  [[ -x tests/fuzz/run.sh ]] && checks=$((checks + 1))
else
  failed=$((failed + 1))
fi
cat "$logs/sdk" "$logs/fuzz"
if ((failed > 0)); then
  echo "check: $failed of the last two groups failed, at the last check each shows" >&2
  exit 1
fi

echo "check: $checks passed, 0 failed"
