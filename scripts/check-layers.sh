#!/bin/sh
# Lists the include graph between the layers of src/ (module sources only,
# not their tests) and fails on any include of a higher layer. The build
# refuses such an include too: each layer compiles against an include tree
# of itself and the layers below (src/CMakeLists.txt).
set -eu
cd "$(dirname "$0")/.."
order="platform base item aggregation window entry"
rank() {
  i=0
  for layer in $order; do
    [ "$layer" = "$1" ] && { echo $i; return; }
    i=$((i + 1))
  done
  echo 99
}
edges=$(
  for file in $(git ls-files 'src/*.cc' 'src/*.h' | grep -v -e '_test\.cc$' -e '/testing\.h$'); do
    from=${file#src/}
    from=${from%%/*}
    for to in $(sed -n 's/^#include "\([a-z_]*\)\/.*/\1/p' "$file" | sort -u); do
      [ "$to" = tdd ] && continue  # the public headers
      if [ "$(rank "$to")" -gt "$(rank "$from")" ]; then
        echo "UPWARD $from -> $to ($file)"
      else
        echo "$from -> $to"
      fi
    done
  done | sort | uniq -c
)
echo "$edges"
if echo "$edges" | grep -q UPWARD; then
  echo "check-layers: an include runs upward" >&2
  exit 1
fi
