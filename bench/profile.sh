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

# One scenario under callgrind; a name ending in "/no_app" runs it without
# an application object.
count() {
  scenario=${1%/no_app}
  label=$(echo "$1" | tr / _)
  file="$out/callgrind.$label"
  if [ "$scenario" != "$1" ]; then no_app=1; else no_app=; fi
  env ${no_app:+TDD_PROFILE_NO_APPLICATION=1} valgrind --tool=callgrind --callgrind-out-file="$file" \
    --collect-atstart=no --toggle-collect='tdd::bench::Measured*' "$profile" "$scenario" "$items" \
    >"$out/$label.log" 2>&1
  total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$file")
  printf '%-20s %14s %12s\n' "$1" "$total" "$(awk "BEGIN { printf \"%.1f\", $total / $items }")"
}

printf '%-20s %14s %12s\n' scenario instructions instr/item
for scenario in true_floor two_division_floor life life/no_app life_set_mean save_restore chain single60 \
    create_release add_open add_locked reader find999; do
  count "$scenario"
done

# The heaviest functions of a scenario, as instructions per item: self
# (the function's own) or inclusive (with what it calls).
per_item() {
  callgrind_annotate $2 --threshold=99 "$out/callgrind.$1" 2>/dev/null |
    sed -n '/file:function/,$p' | sed 1,2d | head -${3:-25} |
    grep -Ev 'below main|__libc_start|:0x[0-9a-f]+ |:main |Main\(int|Measured\(' |
    awk -v n="$items" '$1 ~ /^[0-9,]+$/ {
      ir = $1; gsub(",", "", ir); $1 = ""; $2 = ""
      sub(/^ +/, ""); sub(/ \[.*\]$/, ""); sub(/^[^:]*:/, "")
      printf "%9.1f  %s\n", ir / n, substr($0, 1, 100) }'
}

echo
echo "life of an item, instructions per item by function, self:"
per_item life ""
echo
echo "inclusive:"
per_item life --inclusive=yes 30
