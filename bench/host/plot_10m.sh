#!/bin/sh
# What --plot adds to a run: generates a CSV of hourly readings (10 million
# lines unless told otherwise) in a temporary directory, runs the host on it
# without and with --plot, and prints both times, their difference, and the
# size of the data files gnuplot was given (kept by a stand-in gnuplot that
# also times the real one). The generated files are removed afterwards.
#
#   bench/host/plot_10m.sh [path/to/tdd-host] [lines]
#
# Use an optimised build, for instance the release preset's
# build/release/tools/tdd-host/tdd-host, and a gnuplot on PATH.
set -eu

host=${1:-build/release/tools/tdd-host/tdd-host}
lines=${2:-10000000}
if [ ! -x "$host" ]; then
  echo "plot_10m.sh: no tdd-host at $host; build it or pass its path" >&2
  exit 2
fi
gnuplot=$(command -v gnuplot) || {
  echo "plot_10m.sh: gnuplot is not on PATH (apt-get install gnuplot-nox)" >&2
  exit 2
}

dir=$(mktemp -d "${TMPDIR:-/tmp}/tdd-host-plot-perf.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir "$dir/bin" "$dir/kept"
# Notes the size of what the host hands gnuplot before running the real one.
cat > "$dir/bin/gnuplot" <<SCRIPT
#!/bin/sh
du -cb "\$(dirname "\$1")"/*.dat | tail -n 1 | cut -f1 > "$dir/kept/bytes"
cat "\$(dirname "\$1")"/*.dat | grep -c . > "$dir/kept/points"
exec "$gnuplot" "\$@"
SCRIPT
chmod +x "$dir/bin/gnuplot"

awk -v lines="$lines" -f "$(dirname "$0")/hourly.awk" > "$dir/in.csv"
echo "input: $lines lines, $(du -h "$dir/in.csv" | cut -f1)"

now() { date +%s.%N; }
run() {
  start=$(now)
  PATH="$dir/bin:$PATH" "$host" --chain 24:1,168:24 --output "$dir/out.csv" "$@" "$dir/in.csv"
  end=$(now)
  echo "$end - $start" | bc
}

plain=$(run)
plotted=$(run --plot "$dir/out.svg")
echo "--chain 24:1,168:24 without --plot: ${plain} s"
echo "--chain 24:1,168:24 with --plot:    ${plotted} s (adds $(echo "$plotted - $plain" | bc) s)"
echo "data handed to gnuplot: $(cat "$dir/kept/points") points, $(cat "$dir/kept/bytes") bytes"
echo "picture: $(du -h "$dir/out.svg" | cut -f1)"
