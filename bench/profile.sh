#!/bin/sh
# Counts the instructions per item of each profile scenario under callgrind,
# collecting only inside Measured (the steady state, not the set-up), and
# lists the functions that spend them in the life-of-item scenario.
#
#   profile.sh <tdd_profile> <output directory> [items]
set -eu

profile=$1
out=$2
items=${3:-200000}
mkdir -p "$out"

printf '%-16s %14s %12s\n' scenario instructions instr/item
for scenario in baseline life chain single60 create_release add_open add_locked; do
  file="$out/callgrind.$scenario"
  valgrind --tool=callgrind --callgrind-out-file="$file" --collect-atstart=no \
    --toggle-collect='tdd::bench::Measured*' "$profile" "$scenario" "$items" \
    >"$out/$scenario.log" 2>&1
  total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$file")
  printf '%-16s %14s %12s\n' "$scenario" "$total" "$(awk "BEGIN { printf \"%.1f\", $total / $items }")"
done

echo
echo "life of an item, instructions by function (self, then inclusive):"
callgrind_annotate --threshold=99 "$out/callgrind.life" 2>/dev/null | sed -n '/^Ir/,$p' | head -30
callgrind_annotate --inclusive=yes --threshold=99 "$out/callgrind.life" 2>/dev/null |
  sed -n '/^Ir/,$p' | head -30
