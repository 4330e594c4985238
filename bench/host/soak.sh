#!/bin/sh
# A soak of tdd-host --key with --key-idle: LINES generated lines (100
# million unless told otherwise) through a pipe, with keys that come and go
# (10 million in all, about 10,000 live at once; see soak_input.cc), on 4
# threads. Prints the host's --stats-every lines and the resident memory at
# the 20th million line and at the end (the goal: within 10% of each other).
#
#   bench/host/soak.sh [BUILD_DIR] [LINES]
#
# BUILD_DIR is an optimised build with the benchmarks, by default build/bench.
set -eu

build=${1:-build/bench}
lines=${2:-100000000}
host=$build/tools/tdd-host/tdd-host
input=$build/bench/host/tdd-host-soak-input
for program in "$host" "$input"; do
  if [ ! -x "$program" ]; then
    echo "soak.sh: no $program; build it (cmake --preset bench && cmake --build --preset bench)" >&2
    exit 2
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tdd-host-soak.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

echo "machine: $(getconf _NPROCESSORS_ONLN) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s.%N)
# Each key's newest time lies at most a block (100,000 time units) behind:
# the key is idle one more block later.
"$input" "$lines" | "$host" --chain 24:1,168:24 --key k --threads 4 --key-idle 200000 \
  --stats-every 1 -o /dev/null - 2> "$dir/stats"
end=$(date +%s.%N)
sed 's/^tdd-host: /  /' "$dir/stats"
fifth=$((lines / 5))
awk -v fifth="$fifth" -v lines="$lines" '
  / lines, / { n = $2; rss = $(NF - 2)
    if (at_fifth == "" && n >= fifth) at_fifth = rss
    last = rss }
  END { if (at_fifth == "") { print "no report at the fifth of the input"; exit 1 }
    printf "resident: %.1f MiB at line %d, %.1f MiB at the end (%+.1f%%)\n",
      at_fifth, fifth, last, 100 * (last - at_fifth) / at_fifth }' "$dir/stats"
echo "$lines lines in $(echo "$start $end" | awk '{ printf "%.1f", $2 - $1 }') s"
