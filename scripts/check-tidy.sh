#!/usr/bin/env bash
# Runs clang-tidy 14 with the tree's .clang-tidy on the C++ files that
# changed: against the merge base with main (or origin/main, in a clone) on
# another branch, against the previous commit on main itself, in both cases
# with the work tree's own changes. No changed file, no run. Every finding
# is an error.
#
#   scripts/check-tidy.sh              changed files (TIDY_BASE=<commit> sets the base)
#   scripts/check-tidy.sh FILE...      these files
#
# The compile commands come from the asan preset's build tree (clang's own
# flags), configured here when it is not there. A changed header is checked
# with the flags of a source file near it; sources that the preset does not
# build (the benchmarks, the fuzzer, the examples) are left out.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_tidy=${CLANG_TIDY:-clang-tidy-14}
build=build/asan
command -v "$clang_tidy" >/dev/null ||
  { echo "check-tidy: $clang_tidy not found (scripts/install-deps.sh installs it)" >&2; exit 1; }

if (($# > 0)); then
  changed=("$@")
else
  main=$(git rev-parse -q --verify main || git rev-parse -q --verify origin/main || true)
  if [[ -n ${TIDY_BASE:-} ]]; then
    base=$TIDY_BASE
  elif [[ -n $main && $main != $(git rev-parse HEAD) ]]; then
    base=$(git merge-base "$main" HEAD)
  elif git rev-parse -q --verify HEAD~ >/dev/null; then
    base=HEAD~
  else
    echo "check-tidy: no commit to compare with; nothing checked"
    exit 0
  fi
  mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- '*.cc' '*.h')
fi

[[ -f $build/compile_commands.json ]] || cmake --preset asan >/dev/null
database=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$log" "$database"' EXIT
# The compile commands, each file on its own: the test binaries' files are
# compiled in batches (cmake/testing.cmake), and a batch's entry stands for
# every file it includes. The test binaries' precompiled header may not be
# built yet (this runs before the builds), and clang-tidy need not read it:
# it reads the header's text instead, which the build tree holds from
# configuring on.
python3 -c '
import json, os, re, shlex, sys
entries = []
for entry in json.load(open(sys.argv[1])):
    words = shlex.split(entry.pop("command")) if "command" in entry else entry["arguments"]
    kept = []
    k = 0
    while k < len(words):
        if words[k:k + 2] == ["-Xclang", "-include-pch"]:
            k += 4
            continue
        kept.append(words[k])
        k += 1
    source = os.path.join(entry["directory"], entry["file"])
    batch = []
    if "/Unity/unity_" in source:
        batch = re.findall(r"^#include \"(.*)\"$", open(source).read(), re.M)
    for file in batch or [entry["file"]]:
        entries.append(dict(entry, file=file,
                            arguments=[file if word == entry["file"] else word for word in kept]))
json.dump(entries, open(sys.argv[2], "w"))
for entry in entries:
    print(os.path.relpath(os.path.join(entry["directory"], entry["file"])))
' "$build/compile_commands.json" "$database/compile_commands.json" >"$database/built.txt"
mapfile -t built <"$database/built.txt"

files=()
for file in "${changed[@]}"; do
  [[ -f $file ]] || continue
  if [[ $file == *.h ]] || printf '%s\n' "${built[@]}" | grep -qxF "$file"; then
    files+=("$file")
  fi
done
if ((${#files[@]} == 0)); then
  echo "check-tidy: no changed C++ file to check"
  exit 0
fi

# The static analyser (clang-analyzer-*) runs on the module, the host and
# the headers; on a test it takes about five times as long as every other
# check together, so tests get the other checks only.
sources=()
tests=()
for file in "${files[@]}"; do
  if [[ $file == tests/* || $file == */tests/* || $file == *_test.cc ]]; then
    tests+=("$file")
  else
    sources+=("$file")
  fi
done

echo "check-tidy: ${#files[@]} files: ${files[*]}"
# Runs clang-tidy on each of the files after the options, on every core.
tidy() {
  local options=()
  while [[ $1 != -- ]]; do
    options+=("$1")
    shift
  done
  shift
  (($# == 0)) && return 0
  printf '%s\0' "$@" |
    xargs -0 -n 1 -P "$(nproc)" "$clang_tidy" -p "$database" --quiet "${options[@]}"
}
if { tidy -- "${sources[@]}" && tidy --checks=-clang-analyzer-* -- "${tests[@]}"; } >"$log" 2>&1
then
  echo "check-tidy: clean"
else
  grep -v '^[0-9]* warnings\? generated\.$' "$log" >&2 || true
  echo "check-tidy: findings above" >&2
  exit 1
fi
