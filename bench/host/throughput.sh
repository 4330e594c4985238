#!/bin/sh
# Throughput of tdd-host over many series: generates a keyed input once
# (10 million lines over 1,000 stations unless told otherwise), then reports
# lines per second for
#   - the floor: the same parsing and running means in one tight loop,
#     and on the keyed pipeline with 1, 2, 4, 8 threads (no module),
#   - tdd-host on the same lines without the station column (one series),
#     --threads 1, 2, 4, 8,
#   - tdd-host --key station --threads 1, 2, 4, 8, when the host has --key,
# and the host's time as a multiple of the floor's for the same work. Each
# run writes its CSV to a file in a temporary directory, removed afterwards.
# Beside each threaded run stand the cores that other programs kept busy
# meanwhile: on a shared machine the threads' figures depend on them.
#
#   bench/host/throughput.sh [BUILD_DIR] [LINES] [KEYS]
#
# BUILD_DIR is an optimised build with the benchmarks, by default build/bench
# (the bench preset); its tools/tdd-host holds tdd-host and bench/host the
# generator and the floor.
set -eu

build=${1:-build/bench}
lines=${2:-10000000}
keys=${3:-1000}
chain=${CHAIN:-24:1,168:24}
emit=${EMIT:-items}
host=$build/tools/tdd-host/tdd-host
generate=$build/bench/host/tdd-keyed-input
floor=$build/bench/host/tdd-host-floor
for program in "$host" "$generate" "$floor"; do
  if [ ! -x "$program" ]; then
    echo "throughput.sh: no $program; build the tools (cmake --preset bench && cmake --build --preset bench)" >&2
    exit 2
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tdd-host-throughput.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

# Seconds since the epoch with nanoseconds, for timing one command.
now() { date +%s.%N; }
cores=$(getconf _NPROCESSORS_ONLN)
# The machine's busy and total CPU seconds so far, from /proc/stat.
machine_cpu() {
  head -1 /proc/stat 2>/dev/null |
    awk -v hz="$(getconf CLK_TCK)" '{ for (i = 2; i <= 9; i++) t += $i
      printf "%.3f %.3f", (t - $5 - $6) / hz, t / hz }'
}
# The CPU seconds of a shell's finished children in /*in*/ file, written by
# times (its second line, such as 0m1.250000s 0m0.040000s).
children_cpu() {
  tail -1 "$1" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}
# Runs a command with its output in $dir/out.csv; prints its wall seconds,
# and leaves in $dir/others the cores that other programs kept busy
# meanwhile (what the threads' figures have to share the machine with).
timed() {
  rm -f "$dir/out.csv"
  machine_before=$(machine_cpu)
  times > "$dir/times.before"
  start=$(now)
  "$@" > "$dir/log" 2>&1 || { cat "$dir/log" >&2; return 1; }
  end=$(now)
  times > "$dir/times.after"
  echo "$start $end $machine_before $(machine_cpu) $(children_cpu "$dir/times.before")" \
    "$(children_cpu "$dir/times.after")" |
    awk '{ busy = ($5 - $3) - ($8 - $7); wall = $2 - $1
      printf "%.1f", (busy > 0 && wall > 0) ? busy / wall : 0 }' > "$dir/others"
  echo "$start $end" | awk '{ printf "%.3f", $2 - $1 }'
}
rate() { echo "$lines $1" | awk '{ printf "%.0f", $1 / $2 }'; }
ratio() { echo "$1 $2" | awk '{ printf "%.2f", $1 / $2 }'; }

echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)"

start=$(now)
"$generate" --lines "$lines" --keys "$keys" > "$dir/keyed.csv"
"$generate" --lines "$lines" --keys "$keys" --no-key > "$dir/plain.csv"
generated=$(echo "$start $(now)" | awk '{ printf "%.3f", $2 - $1 }')
echo "input: $lines lines over $keys stations, $(du -h "$dir/keyed.csv" | cut -f1);" \
  "both forms generated in $generated s"
echo "chain $chain, emit $emit"

s=$(timed "$floor" --chain "$chain" --emit "$emit" -o "$dir/out.csv" "$dir/plain.csv")
floor_plain=$s
echo "floor, one series:          $s s, $(rate "$s") lines/s"
for threads in 1 2 4 8; do
  s=$(timed "$host" --chain "$chain" --emit "$emit" --threads "$threads" -o "$dir/out.csv" \
    "$dir/plain.csv")
  echo "tdd-host, one series, --threads $threads: $s s, $(rate "$s") lines/s," \
    "$(ratio "$s" "$floor_plain")x the floor; other programs busy on $(cat "$dir/others") cores"
done

s=$(timed "$floor" --chain "$chain" --emit "$emit" --key station -o "$dir/out.csv" \
  "$dir/keyed.csv")
floor_keyed=$s
echo "floor, per station:         $s s, $(rate "$s") lines/s"
for threads in 1 2 4 8; do
  s=$(timed "$floor" --chain "$chain" --emit "$emit" --key station --threads "$threads" \
    -o "$dir/out.csv" "$dir/keyed.csv")
  echo "floor on the pipeline, $threads threads: $s s, $(rate "$s") lines/s;" \
    "other programs busy on $(cat "$dir/others") cores"
done
# The host refuses an option it does not know with a usage error.
if ! "$host" --key station --threads 1 --help > /dev/null 2>&1; then
  echo "tdd-host --key, --threads:  not supported yet"
  exit 0
fi
for threads in 1 2 4 8; do
  s=$(timed "$host" --chain "$chain" --emit "$emit" --key station --threads "$threads" \
    -o "$dir/out.csv" "$dir/keyed.csv")
  echo "tdd-host --key --threads $threads: $s s, $(rate "$s") lines/s," \
    "$(ratio "$s" "$floor_keyed")x the floor; other programs busy on $(cat "$dir/others") cores"
done
