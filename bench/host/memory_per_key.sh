#!/bin/sh
# Memory per key of tdd-host --key: generates KEYS stations with LINES_PER_KEY
# lines each (one million keys, two lines each, unless told otherwise), runs
# tdd-host --key station over them on 1 and on 8 threads and with the
# default threads (one a core), and reports the peak resident memory (from /usr/bin/time) and that divided by the keys.
# The chain is CHAIN (24:1,168:24 unless set). The input and the output go
# to a temporary directory, removed afterwards.
#
#   bench/host/memory_per_key.sh [BUILD_DIR] [KEYS] [LINES_PER_KEY]
#
# BUILD_DIR is an optimised build with the benchmarks, by default build/bench.
set -eu

build=${1:-build/bench}
keys=${2:-1000000}
per_key=${3:-2}
chain=${CHAIN:-24:1,168:24}
host=$build/tools/tdd-host/tdd-host
generate=$build/bench/host/tdd-keyed-input
for program in "$host" "$generate" /usr/bin/time; do
  if [ ! -x "$program" ]; then
    echo "memory_per_key.sh: no $program; build the tools (cmake --preset bench && cmake --build --preset bench)" >&2
    exit 2
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tdd-host-memory.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

"$generate" --lines $((keys * per_key)) --keys "$keys" >"$dir/in.csv"
echo "keys $keys, $per_key lines each, --chain $chain"
for threads in 1 8 default; do
  if [ "$threads" = default ]; then set --; else set -- --threads "$threads"; fi
  /usr/bin/time -f '%M %e' -o "$dir/time" \
    "$host" --chain "$chain" --key station "$@" "$dir/in.csv" -o "$dir/out.csv"
  read -r kb seconds <"$dir/time"
  echo "threads $threads: peak RSS $((kb / 1024)) MB, $((kb * 1024 / keys)) bytes a key, $seconds s"
done
