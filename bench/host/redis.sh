#!/bin/sh
# tdd-host on Redis streams: a keyed input (10 million lines over 100,000
# stations unless told otherwise) published to P = 16 partitions and worked
# with --chain 24:1,168:24, against one Redis node and a 3-master cluster
# that the script starts on free loopback ports (and stops at the end).
# Reports
#   - the floor: the same lines as XADDs through redis-cli --pipe, the most
#     one node takes from one client, with the node's CPU meanwhile,
#   - throughput from the start of the publish to the last output row, with
#     1, 2 and 4 workers, and the producer's own rate,
#   - the Redis work per 1,000 lines (the XADDs, reads and commits, from
#     INFO commandstats) and the bytes the nodes read per line,
#   - the CPU each Redis node and each worker used meanwhile, as a share of
#     one core over that time (/proc/PID/stat), and each worker's busiest
#     thread (/proc/PID/task/TID/stat): a worker below a core there had
#     idle time,
#   - latency from XADD to the output row at 10,000 entries a second, one
#     worker on one node, --chain 2:1 (p50, p99; tdd-host-redis-latency),
#   - takeover after kill -9: two workers at 10,000 entries a second, one
#     killed halfway; the longest an entry then waited for its row is the
#     time until its partition was worked again (the default lease),
#   - the goals: the cluster's throughput over one node's with as many
#     workers (at least 2.5x), and whether Redis set the pace (the busiest
#     node at least 90% of a core while no worker thread took a whole one).
#
#   bench/host/redis.sh [BUILD_DIR] [LINES] [KEYS]
#
# BUILD_DIR is an optimised build with the benchmarks, by default build/bench
# (the bench preset), built with hiredis. Needs redis-server and redis-cli.
set -eu

build=${1:-build/bench}
lines=${2:-10000000}
keys=${3:-100000}
partitions=${PARTITIONS:-16}
chain=${CHAIN:-24:1,168:24}
probe_seconds=${PROBE_SECONDS:-10}
host=$build/tools/tdd-host/tdd-host
generate=$build/bench/host/tdd-keyed-input
probe=$build/bench/host/tdd-host-redis-latency
for program in "$host" "$generate" "$probe"; do
  if [ ! -x "$program" ]; then
    echo "redis.sh: no $program; build it (cmake --preset bench && cmake --build --preset bench; the probe needs libhiredis-dev)" >&2
    exit 2
  fi
done
for program in redis-server redis-cli; do
  command -v "$program" >/dev/null || {
    echo "redis.sh: no $program (Debian: apt-get install redis-server redis-tools)" >&2
    exit 2
  }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tdd-host-redis.XXXXXX")
servers=""
workers=""
cleanup() {
  for pid in $workers $servers; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

now() { date +%s.%N; }
hz=$(getconf CLK_TCK)
# CPU seconds a process has used so far (user + system).
cpu_of() { awk -v hz="$hz" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / hz }' "/proc/$1/stat"; }
# "TID SECONDS" for each thread of a process, as cpu_of counts them.
thread_cpu() {
  for stat in /proc/"$1"/task/*/stat; do
    tid=${stat%/stat}
    awk -v hz="$hz" -v tid="${tid##*/}" '{ sub(/^.*\) /, ""); printf "%s %.3f\n", tid, ($12 + $13) / hz }' \
      "$stat" 2>/dev/null || true
  done
}

# Starts redis-server on a free port (a random one, another when taken);
# prints "PID PORT". Arguments after the first are extra settings.
start_server() {
  name=$1
  shift
  mkdir -p "$dir/$name"
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    # Below the ephemeral ports (32768 on), with the cluster bus at +10000.
    port=$((10000 + $(od -An -N2 -tu2 /dev/urandom) % 12000))
    # Its output away from the command substitution that reads "PID PORT".
    redis-server --port "$port" --bind 127.0.0.1 --dir "$dir/$name" --save '' \
      --appendonly no --logfile "$dir/$name/log" --daemonize no "$@" >/dev/null 2>&1 &
    pid=$!
    tries=0
    while [ $tries -lt 500 ]; do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if redis-cli -p "$port" INFO server 2>/dev/null | grep -q "^process_id:$pid"; then
        echo "$pid $port"
        return 0
      fi
      tries=$((tries + 1))
      sleep 0.02
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  echo "redis.sh: cannot start redis-server" >&2
  exit 1
}

# redis-cli -c says on its output where it followed a redirection.
without_redirections() { grep -v '^-> Redirected'; }

# The output rows so far, summed over the partitions of stream $1.
output_rows() {
  p=0
  while [ $p -lt "$partitions" ]; do
    echo "XLEN {$1:$p}:out"
    p=$((p + 1))
  done | redis-cli -c -p "$first_port" 2>/dev/null | without_redirections |
    awk '{ n += $1 } END { print n + 0 }'
}

# "XADD XREAD EXEC HSET BYTES": the calls of the commands that carry the
# work, and the bytes the servers read, summed over the nodes so far.
redis_work() {
  for port in $ports; do
    redis-cli -p "$port" INFO commandstats
    redis-cli -p "$port" INFO stats
  done | tr -d '\r' | awk -F'[:=,]' '
    $1 == "cmdstat_xadd" { xadd += $3 } $1 == "cmdstat_xread" { xread += $3 }
    $1 == "cmdstat_exec" { exec += $3 } $1 == "cmdstat_hset" { hset += $3 }
    $1 == "total_net_input_bytes" { bytes += $2 }
    END { printf "%.0f %.0f %.0f %.0f %.0f\n", xadd, xread, exec, hset, bytes }'
}

# "HELD OWNERS": how many partitions of stream $1 have a lease, and how
# many workers hold them.
owners() {
  p=0
  while [ $p -lt "$partitions" ]; do
    echo "GET {$1:$p}:lease"
    p=$((p + 1))
  done | redis-cli -c -p "$first_port" 2>/dev/null | without_redirections | grep -v '^$' | sort |
    awk '{ held++; if ($0 != last) owners++; last = $0 } END { print held + 0, owners + 0 }'
}

echo "machine: $(getconf _NPROCESSORS_ONLN) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$generate" --lines "$lines" --keys "$keys" >"$dir/in.csv"
expected=$(($("$host" --chain "$chain" --key station --threads 4 "$dir/in.csv" | wc -l) - 1))
echo "$lines lines over $keys keys, $partitions partitions, --chain $chain: $expected output rows"

# One run: $1 workers on stream $2, the input published; prints the figures.
run_once() {
  count=$1
  stream=$2
  workers=""
  w=0
  while [ $w -lt "$count" ]; do
    "$host" --chain "$chain" --key station --redis "$addresses" --stream "$stream" \
      --partitions "$partitions" >/dev/null 2>"$dir/worker-$w.err" &
    workers="$workers $!"
    w=$((w + 1))
  done
  # The clock starts once the workers have split the partitions: the
  # figures are those of the steady state, not of the leases changing hands.
  tries=0
  while [ "$(owners "$stream")" != "$partitions $count" ] && [ $tries -lt 1200 ]; do
    sleep 0.05
    tries=$((tries + 1))
  done
  server_cpu=""
  for pid in $servers; do server_cpu="$server_cpu $(cpu_of "$pid")"; done
  for pid in $workers; do thread_cpu "$pid" >"$dir/threads-$pid.start"; done
  work=$(redis_work)
  start=$(now)
  "$host" --publish --redis "$addresses" --stream "$stream" --partitions "$partitions" \
    --key station "$dir/in.csv"
  published=$(now)
  while [ "$(output_rows "$stream")" -lt "$expected" ]; do sleep 0.05; done
  end=$(now)
  for pid in $workers; do thread_cpu "$pid" >"$dir/threads-$pid.end"; done
  report="$(echo "$start $published $end $lines $count" | awk '{
    printf "%d worker(s): %.0f lines/s end to end (%.2f s), publish %.0f lines/s",
      $5, $4 / ($3 - $1), $3 - $1, $4 / ($2 - $1) }')"
  set -- $server_cpu
  nodes=""
  for pid in $servers; do
    nodes="$nodes $(echo "$1 $(cpu_of "$pid") $start $end" |
      awk '{ printf "%.0f%%", 100 * ($2 - $1) / ($4 - $3) }')"
    shift
  done
  cores=""
  threads=""
  for pid in $workers; do
    cores="$cores $(echo "$(cpu_of "$pid") $start $end" |
      awk '{ printf "%.0f%%", 100 * $1 / ($3 - $2) }')"
    # A thread that started after the clock counts from nothing.
    threads="$threads $(awk -v seconds="$(echo "$start $end" | awk '{ print $2 - $1 }')" '
      FNR == NR { before[$1] = $2; next }
      { used = $2 - before[$1]; if (used > most) most = used }
      END { printf "%.0f%%", 100 * most / seconds }' "$dir/threads-$pid.start" "$dir/threads-$pid.end")"
  done
  echo "  $report; CPU of a core: node(s)$nodes, worker(s)$cores, busiest worker thread(s)$threads"
  echo "$work $(redis_work) $lines" | awk '{
    n = $11 / 1000
    printf "  Redis per 1,000 lines: %.0f XADD, %.1f XREAD, %.2f commits (EXEC) of %.0f entries, %.2f HSET; %.0f bytes in a line\n",
      ($6 - $1) / n, ($7 - $2) / n, ($8 - $3) / n, n * 1000 / ($8 - $3 + ($8 == $3)), ($9 - $4) / n, ($10 - $5) / $11 }'
  # For the goals: "RATE BUSIEST-NODE BUSIEST-THREAD".
  echo "$start $end $lines" | awk '{ printf "%.0f ", $3 / ($2 - $1) }' >"$dir/goal-$stream"
  echo "$nodes" | tr -d '%' | awk '{ m = 0; for (i = 1; i <= NF; i++) if ($i > m) m = $i; printf "%d ", m }' \
    >>"$dir/goal-$stream"
  echo "$threads" | tr -d '%' | awk '{ m = 0; for (i = 1; i <= NF; i++) if ($i > m) m = $i; print m }' \
    >>"$dir/goal-$stream"
  for pid in $workers; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $workers; do wait "$pid" 2>/dev/null || true; done
  workers=""
  for port in $ports; do redis-cli -p "$port" FLUSHALL >/dev/null; done
}

# One node.
set -- $(start_server single)
servers=$1
ports=$2
first_port=$2
addresses=127.0.0.1:$2
echo "one node (port $first_port):"
# The floor: every line as one XADD in the wire format, piped by redis-cli
# (the partitions taken in turn, so that no hash is needed).
awk -F, -v p="$partitions" 'NR == 1 { for (i = 1; i <= NF; i++) name[i] = $i; next }
  { key = "{floor:" (NR % p) "}:in"
    printf "*%d\r\n$4\r\nXADD\r\n$%d\r\n%s\r\n$1\r\n*\r\n", 3 + 2 * NF, length(key), key
    for (i = 1; i <= NF; i++)
      printf "$%d\r\n%s\r\n$%d\r\n%s\r\n", length(name[i]), name[i], length($i), $i }' \
  "$dir/in.csv" >"$dir/floor.resp"
node_cpu=$(cpu_of "$servers")
start=$(now)
redis-cli -p "$first_port" --pipe <"$dir/floor.resp" >/dev/null
end=$(now)
echo "$start $end $lines $node_cpu $(cpu_of "$servers")" | awk '{
  printf "  floor: %.0f XADDs/s through redis-cli --pipe; CPU of a core: node %.0f%%\n",
    $3 / ($2 - $1), 100 * ($5 - $4) / ($2 - $1) }'
rm -f "$dir/floor.resp"
redis-cli -p "$first_port" FLUSHALL >/dev/null
for count in 1 2 4; do run_once "$count" "one$count"; done

# Latency and takeover on the one node.
start_worker() {
  "$host" --chain 2:1 --key station --redis "$addresses" --stream "$1" \
    --partitions "$partitions" >/dev/null 2>>"$dir/probe-worker.err" &
  workers="$workers $!"
}
rate=10000
probe_lines=$((rate * probe_seconds))
start_worker latency
sleep 1
"$probe" --redis "$addresses" --stream latency --partitions "$partitions" --rate "$rate" \
  --lines "$probe_lines" --keys 1000
for pid in $workers; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in $workers; do wait "$pid" 2>/dev/null || true; done
workers=""

start_worker takeover
victim=$(echo $workers)
start_worker takeover
sleep 1
"$probe" --redis "$addresses" --stream takeover --partitions "$partitions" --rate "$rate" \
  --lines "$probe_lines" --keys 1000 >"$dir/takeover" &
probe_pid=$!
sleep $((probe_seconds / 2))
kill -9 "$victim"
wait "$probe_pid"
echo "takeover after kill -9 of one of two workers (max = the wait for the takeover):"
echo "  $(cat "$dir/takeover")"
for pid in $workers; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in $workers; do wait "$pid" 2>/dev/null || true; done
workers=""
redis-cli -p "$first_port" SHUTDOWN NOSAVE >/dev/null 2>&1 || true
wait 2>/dev/null || true

# A 3-master cluster.
servers=""
ports=""
addresses=""
for n in 0 1 2; do
  set -- $(start_server "node$n" --cluster-enabled yes --cluster-config-file "$dir/node$n/nodes.conf")
  servers="$servers $1"
  ports="$ports $2"
  addresses="${addresses:+$addresses,}127.0.0.1:$2"
done
first_port=$(echo $ports | cut -d' ' -f1)
redis-cli --cluster create $(echo "$addresses" | tr ',' ' ') --cluster-replicas 0 \
  --cluster-yes >/dev/null
for port in $ports; do
  until redis-cli -p "$port" CLUSTER INFO | grep -q cluster_state:ok; do sleep 0.05; done
done
# A stream's partitions are one slot each, and --cluster create's even
# ranges may put many more of them on one master than on another (7, 4
# and 5 of 16 for these names): the busiest master would set the pace.
# Before a stream's first entry its slots are empty, so each is handed to
# the masters in turn, as an operator would reshard them.
balance() {
  stream=$1
  p=0
  while [ $p -lt "$partitions" ]; do
    slot=$(redis-cli -p "$first_port" CLUSTER KEYSLOT "{$stream:$p}:in")
    target_port=$(echo $ports | cut -d' ' -f$((p % 3 + 1)))
    target=$(redis-cli -p "$target_port" CLUSTER MYID)
    redis-cli -p "$target_port" CLUSTER SETSLOT "$slot" NODE "$target" >/dev/null
    for port in $ports; do
      [ "$port" = "$target_port" ] ||
        redis-cli -p "$port" CLUSTER SETSLOT "$slot" NODE "$target" >/dev/null
    done
    p=$((p + 1))
  done
  for port in $ports; do
    until redis-cli -p "$port" CLUSTER INFO | grep -q cluster_state:ok; do sleep 0.05; done
  done
}
echo "3-master cluster (ports$ports):"
for count in 1 2 4; do
  balance "three$count"
  run_once "$count" "three$count"
done

echo "goals:"
for count in 1 2 4; do
  read -r one_rate one_node one_thread <"$dir/goal-one$count"
  read -r three_rate three_node three_thread <"$dir/goal-three$count"
  echo "$count $one_rate $three_rate $one_node $three_node $one_thread $three_thread" | awk '{
    ratio = $3 / $2
    paced = $4 >= 90 && $5 >= 90 && $6 < 100 && $7 < 100
    printf "  %d worker(s): 3-master cluster %.2fx one node (at least 2.5x: %s); Redis sets the pace (busiest node %d%% and %d%% of a core, busiest worker thread %d%% and %d%%): %s\n",
      $1, ratio, (ratio >= 2.5 ? "met" : "NOT met"), $4, $5, $6, $7, (paced ? "yes" : "NO") }'
done
