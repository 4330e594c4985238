#!/bin/sh
# Compressed input: generates hourly readings (3 million lines unless told
# otherwise), compresses them with gzip -1 and zstd -3, and times tdd-host
# on the plain, the .gz and the .zst file, interleaved, RUNS times each
# (default 5), beside the floor of each format: the bare decompressor
# writing to /dev/null. Prints each median in seconds and, for the
# compressed files, the median over the plain file's. The files are
# removed afterwards.
#
#   bench/host/compressed.sh [path/to/tdd-host] [lines] [RUNS]
#
# Needs gzip and zstd on PATH; use an optimised build, for instance the
# release preset's build/release/tools/tdd-host/tdd-host.
set -eu

host=${1:-build/release/tools/tdd-host/tdd-host}
lines=${2:-3000000}
runs=${3:-5}
if [ ! -x "$host" ]; then
  echo "compressed.sh: no tdd-host at $host; build it or pass its path" >&2
  exit 2
fi
for tool in gzip zstd; do
  if ! command -v "$tool" >/dev/null; then
    echo "compressed.sh: $tool is not on PATH" >&2
    exit 2
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tdd-host-compressed.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM

awk -v lines="$lines" -f "$(dirname "$0")/hourly.awk" > "$dir/in.csv"
gzip -1 -k "$dir/in.csv"
zstd -q -3 "$dir/in.csv" -o "$dir/in.csv.zst"
echo "input: $lines lines; plain $(du -h "$dir/in.csv" | cut -f1)," \
  "gzip $(du -h "$dir/in.csv.gz" | cut -f1), zstd $(du -h "$dir/in.csv.zst" | cut -f1)"

# Seconds that "$@" takes, its output thrown away.
seconds() {
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

i=0
while [ "$i" -lt "$runs" ]; do
  for file in in.csv in.csv.gz in.csv.zst; do
    seconds "$host" --chain 24:1,168:24 "$dir/$file" >> "$dir/times.$file"
  done
  seconds gzip -dc "$dir/in.csv.gz" >> "$dir/times.gunzip"
  seconds zstd -dcq "$dir/in.csv.zst" >> "$dir/times.unzstd"
  i=$((i + 1))
done

plain=$(median < "$dir/times.in.csv")
echo "tdd-host plain: $plain s"
for file in in.csv.gz in.csv.zst; do
  time=$(median < "$dir/times.$file")
  echo "tdd-host ${file#in.csv.}: $time s, $(echo "scale=2; $time / $plain" | bc) x plain"
done
echo "floor gzip -dc: $(median < "$dir/times.gunzip") s"
echo "floor zstd -dc: $(median < "$dir/times.unzstd") s"
