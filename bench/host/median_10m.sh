#!/bin/sh
# The median and a quantile beside the mean, end to end: generates 10
# million hourly lines (unless told otherwise) in a temporary directory and
# runs tdd-host --chain 24:1,168:24 with --agg mean, median and p95 in turn,
# three rounds interleaved so that a change in the machine's load touches
# each alike, then prints each aggregation's median wall time and its ratio
# to the mean's (goal: at most 1.5). With CALLGRIND_LINES=N it also counts
# the instructions of each on N lines under callgrind, which a loaded
# machine does not disturb. The generated files are removed afterwards.
#
#   bench/host/median_10m.sh [build dir] [lines]
set -eu

build=${1:-build/bench}
lines=${2:-10000000}
host=$build/tools/tdd-host/tdd-host
if [ ! -x "$host" ]; then
  echo "median_10m.sh: no tdd-host at $host; build the bench preset or pass its directory" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/tdd-host-median.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

awk -v lines="$lines" -f "$(dirname "$0")/hourly.awk" > "$dir/in.csv"
echo "input: $lines lines, $(du -h "$dir/in.csv" | cut -f1); --chain 24:1,168:24"

aggs="mean median p95"
for round in 1 2 3; do
  for agg in $aggs; do
    start=$(date +%s.%N)
    "$host" --chain 24:1,168:24 --agg "$agg" --output "$dir/out.csv" "$dir/in.csv"
    end=$(date +%s.%N)
    echo "$agg $(echo "$end - $start" | bc)" >> "$dir/times"
  done
done

median() { grep "^$1 " "$dir/times" | cut -d' ' -f2 | sort -n | sed -n 2p; }
mean=$(median mean)
for agg in $aggs; do
  t=$(median "$agg")
  printf '  %-8s %8.2f s  %5.2f x mean\n' "$agg" "$t" "$(echo "$t / $mean" | bc -l)"
done

if [ -n "${CALLGRIND_LINES:-}" ]; then
  head -n "$((CALLGRIND_LINES + 1))" "$dir/in.csv" > "$dir/small.csv"
  echo "instructions on $CALLGRIND_LINES lines (callgrind):"
  for agg in $aggs; do
    valgrind --tool=callgrind --callgrind-out-file="$dir/cg.$agg" \
      "$host" --chain 24:1,168:24 --agg "$agg" --threads 1 --output "$dir/out.csv" \
      "$dir/small.csv" > /dev/null 2>&1
    ir=$(callgrind_annotate "$dir/cg.$agg" | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
    echo "$agg $ir" >> "$dir/ir"
  done
  base=$(grep '^mean ' "$dir/ir" | cut -d' ' -f2)
  while read -r agg ir; do
    printf '  %-8s %14d Ir  %5.2f x mean\n' "$agg" "$ir" "$(echo "$ir / $base" | bc -l)"
  done < "$dir/ir"
fi
