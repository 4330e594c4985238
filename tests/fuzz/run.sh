#!/usr/bin/env bash
# Builds the fuzzers with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz and runs each over its seed
# corpus, then from a fixed seed for a fixed number of inputs: the window
# fuzzer (tests/fuzz/corpus) and the restore fuzzer (tests/fuzz/restore_corpus,
# real saved states). Exits non-zero on any crash, sanitizer report, leak,
# failed check or input running longer than 10 seconds.
#
#   tests/fuzz/run.sh                           the short runs CI makes
#   tests/fuzz/run.sh -max_total_time=300       other libFuzzer flags replace
#                                               the seed and the number of runs
#   TDD_FUZZ_TRACE=1 tests/fuzz/run.sh <file>   prints each step of one input
#   TDD_FUZZER=restore tests/fuzz/run.sh ...    the restore fuzzer alone
#   TDD_FUZZER=window tests/fuzz/run.sh ...     the window fuzzer alone
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/fuzz
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
  -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTDD_NO_UNDEFINED=OFF \
  -DTDD_BUILD_TOOLS=OFF \
  -DTDD_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" --target tdd_window_fuzzer tdd_restore_fuzzer

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"

# Runs fuzzer $1 over corpus $2 with the remaining arguments.
run() {
  local name=$1 corpus=$2
  shift 2
  local fuzzer=("$build/tests/fuzz/tdd_${name}_fuzzer" -max_len=4096 -timeout=10
    -artifact_prefix="$build/$name-")
  # A file or directory given alone is run as it stands.
  if (($# == 1)) && [[ -e $1 ]]; then
    "${fuzzer[@]}" "$1"
    return
  fi
  # New inputs go to a scratch corpus; the checked-in seeds stay as they are.
  local scratch="$build/corpus-$name"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  if (($# == 0)); then
    set -- -seed=1 -runs=10000 -print_final_stats=1
  fi
  "${fuzzer[@]}" "$@" "$scratch" "$corpus"
}

case ${TDD_FUZZER:-all} in
  window) run window tests/fuzz/corpus "$@" ;;
  restore) run restore tests/fuzz/restore_corpus "$@" ;;
  all)
    run window tests/fuzz/corpus "$@"
    run restore tests/fuzz/restore_corpus "$@"
    ;;
  *) echo "tests/fuzz/run.sh: TDD_FUZZER is window, restore or unset" >&2; exit 2 ;;
esac
