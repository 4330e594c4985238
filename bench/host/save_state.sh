#!/bin/sh
# What --save-state adds to a run: 1,000 keys whose chains hold 1,000 items
# each at the end (1 million generated lines, each key every 10 hours, a
# root window of 10,000 hours), run without and with --save-state on 1 and
# on 8 threads. Prints the best of three runs of each, the save's share of
# the run that filled the chains (the goal: at most a fifth) to /dev/null
# and replacing a file (which waits for the disk), the state's size, and
# the time a run takes to resume it with no further line. The generated
# files are removed afterwards.
#
#   bench/host/save_state.sh [BUILD_DIR] [KEYS] [ITEMS]
#
# BUILD_DIR is an optimised build with the benchmarks, by default build/bench
# (the bench preset).
set -eu

build=${1:-build/bench}
keys=${2:-1000}
items=${3:-1000}
host=$build/tools/tdd-host/tdd-host
generate=$build/bench/host/tdd-keyed-input
for program in "$host" "$generate"; do
  if [ ! -x "$program" ]; then
    echo "save_state.sh: no $program; build it (cmake --preset bench && cmake --build --preset bench)" >&2
    exit 2
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tdd-host-save-state.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

lines=$((keys * items))
# One line every 36 s: each key reports every keys * 36 s, 10 hours for
# 1,000 keys, and a root as wide as items reports holds them all.
spacing_hours=$((keys / 100))
[ "$spacing_hours" -ge 1 ] || spacing_hours=1
chain="$((items * spacing_hours)):$spacing_hours"
"$generate" --lines "$lines" --keys "$keys" --step 36 > "$dir/in.csv"
head -1 "$dir/in.csv" > "$dir/header.csv"
echo "machine: $(getconf _NPROCESSORS_ONLN) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "input: $lines lines over $keys keys, --chain $chain (about $items held items a key)"

now() { date +%s.%N; }
# The best wall seconds of three runs of the host with the given arguments.
best() {
  best_seconds=
  for run in 1 2 3; do
    start=$(now)
    "$host" --chain "$chain" --key station --emit items -o "$dir/out.csv" "$@"
    end=$(now)
    seconds=$(echo "$end - $start" | bc)
    if [ -z "$best_seconds" ] || [ "$(echo "$seconds < $best_seconds" | bc)" = 1 ]; then
      best_seconds=$seconds
    fi
  done
  echo "$best_seconds"
}

share() { echo "scale=3; ($1 - $2) / $2" | bc; }
for threads in 1 8; do
  fill=$(best --threads "$threads" "$dir/in.csv")
  # To /dev/null: the chains saved and the bytes made, without the disk.
  made=$(best --threads "$threads" --save-state /dev/null "$dir/in.csv")
  saved=$(best --threads "$threads" --save-state "$dir/state" "$dir/in.csv")
  resume=$(best --threads "$threads" --resume-state "$dir/state" "$dir/header.csv")
  echo "--threads $threads: fill ${fill} s; with the save to /dev/null ${made} s" \
    "(the save $(share "$made" "$fill") of the fill); replacing a file ${saved} s" \
    "($(share "$saved" "$fill"), its sync included); resume alone ${resume} s"
done
echo "state: $(wc -c < "$dir/state") bytes"
