#!/bin/sh
# Latency of tdd-host on live input: lines written through a pipe at 1,000
# and 100,000 a second, one series and 1,000 keys, on 4 threads; for each,
# the 50th and 99th percentiles of the time from a line's write to the read
# of its row (the goal: p99 at most 50 ms).
#
#   bench/host/latency.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR is an optimised build with the benchmarks, by default build/bench
# (the bench preset); each case runs for SECONDS (default 5).
set -eu

build=${1:-build/bench}
seconds=${2:-5}
host=$build/tools/tdd-host/tdd-host
latency=$build/bench/host/tdd-host-latency
for program in "$host" "$latency"; do
  if [ ! -x "$program" ]; then
    echo "latency.sh: no $program; build it (cmake --preset bench && cmake --build --preset bench)" >&2
    exit 2
  fi
done

echo "machine: $(getconf _NPROCESSORS_ONLN) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for rate in 1000 100000; do
  lines=$((rate * seconds))
  "$latency" --rate "$rate" --lines "$lines" -- "$host" --chain 2:1 --threads 4 -
  "$latency" --rate "$rate" --lines "$lines" --keys 1000 -- \
    "$host" --chain 2:1 --key k --threads 4 -
done
