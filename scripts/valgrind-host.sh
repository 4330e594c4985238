#!/usr/bin/env bash
# Runs the reference host under valgrind's memcheck on the sample readings,
# hourly into daily means (24:1) and those into weekly means (168:24): with
# each manager, once over input with bad lines skipped, and once with a chain
# per station on several threads. Any memory error
# or definite leak, in the host or in the module it loads and unloads, fails
# the script.
#
# Usage: scripts/valgrind-host.sh [BUILD_DIR]
# BUILD_DIR is a build without sanitizers (valgrind cannot run those); by
# default the first of build/dev and build/release that holds the host, and
# build/dev, built now, when neither does.
set -euo pipefail
cd "$(dirname "$0")/.."

sample=data/seattle-weather-hourly-normals.csv
program=tools/tdd-host/tdd-host

build_dir=${1:-}
if [[ -z $build_dir ]]; then
  for candidate in build/dev build/release; do
    if [[ -x $candidate/$program ]]; then
      build_dir=$candidate
      break
    fi
  done
fi
if [[ -z $build_dir ]]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target tdd-host
  build_dir=build/dev
fi
host=$build_dir/$program
if [[ ! -x $host ]]; then
  echo "valgrind-host: no $program in $build_dir" >&2
  exit 1
fi
if grep -q -- '-fsanitize' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  echo "valgrind-host: $build_dir is a sanitizer build; valgrind needs a plain one" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The sample with a line of each kind the host refuses, skipped with --skip-bad.
{
  sed -n '1,200p' "$sample"
  echo "2010-01-09T09:00:00,1016.0,not-a-number,3.0"
  echo "2010-01-09T10:00:00,1016.0"
  echo "not-a-time,1016.0,4.0,3.0"
  sed -n '201,600p' "$sample"
} >"$work/with-bad-lines.csv"

# The sample's first 600 lines as five interleaved stations, for a run with
# a chain per key on several threads.
awk -F, -v OFS=, 'NR == 1 { $2 = "station," $2; print; next }
  NR <= 601 { $2 = "s" (NR % 5) "," $2; print }' "$sample" >"$work/keyed.csv"

run() {
  echo "== tdd-host $*"
  valgrind --quiet --error-exitcode=1 --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --track-origins=yes --num-callers=30 \
    --keep-debuginfo=yes \
    "$host" --stats --output "$work/out.csv" "$@"
}

run --chain 24:1,168:24 --emit aggregates "$sample"
run --chain 24:1,168:24 --manager default "$sample"
run --chain 24:1,168:24 --skip-bad "$work/with-bad-lines.csv"
run --chain 24:1,168:24 --key station --threads 3 --check "$work/keyed.csv"
echo "valgrind-host: no memory errors, no definite leaks"
