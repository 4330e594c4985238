#!/bin/sh
# End-to-end throughput of tdd-host: generates a CSV of hourly readings (10
# million lines unless told otherwise) in a temporary directory, runs the
# host on it in both output modes, and prints what --stats reports: items
# per second end to end and the shares of time spent parsing, inside the
# module and writing. The generated files are removed afterwards.
#
#   bench/host/run_10m.sh [path/to/tdd-host] [lines]
#
# Use an optimised build, for instance the release preset's
# build/release/tools/tdd-host/tdd-host.
set -eu

host=${1:-build/release/tools/tdd-host/tdd-host}
lines=${2:-10000000}
if [ ! -x "$host" ]; then
  echo "run_10m.sh: no tdd-host at $host; build it or pass its path" >&2
  exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/tdd-host-perf.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

awk -v lines="$lines" -f "$(dirname "$0")/hourly.awk" > "$dir/in.csv"
echo "input: $lines lines, $(du -h "$dir/in.csv" | cut -f1)"

for emit in items aggregates; do
  echo "--chain 24:1,168:24 --emit $emit:"
  "$host" --chain 24:1,168:24 --emit "$emit" --stats --output "$dir/out.csv" "$dir/in.csv" 2>&1 |
    sed 's/^tdd-host: /  /'
  echo "  output: $(wc -l < "$dir/out.csv") lines"
done
