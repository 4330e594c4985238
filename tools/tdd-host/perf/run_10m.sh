#!/bin/sh
# End-to-end throughput of tdd-host: generates a CSV of hourly readings (10
# million lines unless told otherwise) in a temporary directory, runs the
# host on it in both output modes, and prints what --stats reports: items
# per second end to end and the shares of time spent parsing, inside the
# module and writing. The generated files are removed afterwards.
#
#   tools/tdd-host/perf/run_10m.sh [path/to/tdd-host] [lines]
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

# Hourly ISO date-times from 2000-01-01, three columns, one cell in fifty empty.
awk -v lines="$lines" 'BEGIN {
  srand(42)
  print "time,pressure,temperature,wind"
  days = 10957  # 2000-01-01
  for (i = 0; i < lines; i++) {
    hour = i % 24
    if (hour == 0 && i > 0) days++
    z = days + 719468
    era = int(z / 146097)
    doe = z - era * 146097
    yoe = int((doe - int(doe / 1460) + int(doe / 36524) - int(doe / 146096)) / 365)
    doy = doe - (365 * yoe + int(yoe / 4) - int(yoe / 100))
    mp = int((5 * doy + 2) / 153)
    d = doy - int((153 * mp + 2) / 5) + 1
    m = mp < 10 ? mp + 3 : mp - 9
    y = yoe + era * 400 + (m <= 2)
    p = sprintf("%.1f", 1000 + 30 * rand())
    t = sprintf("%.1f", -10 + 40 * rand())
    w = rand() < 0.02 ? "" : sprintf("%.1f", 10 * rand())
    printf "%04d-%02d-%02dT%02d:00:00,%s,%s,%s\n", y, m, d, hour, p, t, w
  }
}' > "$dir/in.csv"
echo "input: $lines lines, $(du -h "$dir/in.csv" | cut -f1)"

for emit in items aggregates; do
  echo "--chain 24:1,168:24 --emit $emit:"
  "$host" --chain 24:1,168:24 --emit "$emit" --stats --output "$dir/out.csv" "$dir/in.csv" 2>&1 |
    sed 's/^tdd-host: /  /'
  echo "  output: $(wc -l < "$dir/out.csv") lines"
done
