#!/usr/bin/env bash
# Builds the module and the reference host, then turns the hourly sample
# into daily and weekly means: out/means.csv and the picture out/means.svg.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target tdd-host tdd
mkdir -p out
build/dev/tools/tdd-host/tdd-host --chain 24:1,168:24 --emit aggregates --stats \
  --output out/means.csv --plot out/means.svg data/seattle-weather-hourly-normals.csv
echo "means: out/means.csv    picture: out/means.svg"
