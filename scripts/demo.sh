#!/usr/bin/env bash
# Builds the module and the reference host, then turns the hourly sample
# into daily and weekly means: out/means.csv and the picture out/means.svg.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh demo
cmake --preset release >/dev/null
cmake --build --preset release --target tdd-host tdd
mkdir -p out
build/release/tools/tdd-host/tdd-host --chain 24:1,168:24 --emit aggregates --stats \
  --output out/means.csv --plot out/means.svg data/seattle-weather-hourly-normals.csv
echo "means: out/means.csv    picture: out/means.svg"
