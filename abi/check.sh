#!/usr/bin/env bash
# Compares the binary interface of the module with the checked-in baselines:
#   abi/libtdd.abi      the shared module: its entries and exported classes
#   abi/interfaces.abi  every interface and value type of the public headers,
#                       through a small anchor library (abi/anchor.cc)
#
#   abi/check.sh [--include DIR] [--update] LIBRARY
#   abi/check.sh --self-test
#
# LIBRARY is a built or installed libtdd.so.1.*, with debug information, from
# the build the baselines were taken with: g++, RelWithDebInfo. DIR holds the
# headers to check (tdd/*.h), by default the repository's include/. --update
# rewrites the baselines instead of comparing. --self-test makes sure that
# the comparison catches changes that break the contract and passes one that
# does not. Needs abidw and abidiff (Debian package abigail-tools).
set -euo pipefail

abi_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$abi_dir")
cxx=${CXX:-g++}
include_dir=$root/include
update=false
self_test=false
library=

while (($#)); do
  case $1 in
    --include) include_dir=$(cd "$2" && pwd); shift 2 ;;
    --update) update=true; shift ;;
    --self-test) self_test=true; shift ;;
    -*) echo "abi/check.sh: unknown option $1" >&2; exit 2 ;;
    *) library=$1; shift ;;
  esac
done

for tool in abidw abidiff "$cxx"; do
  if ! command -v "$tool" >/dev/null; then
    echo "abi/check.sh: $tool not found (abidw and abidiff: apt-get install abigail-tools)" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Writes the ABI of a binary built against the headers in $1 to $3.
dump() {
  abidw --headers-dir "$1/tdd" --drop-private-types --no-corpus-path --no-show-locs --no-comp-dir-path \
    --type-id-style hash --out-file "$3" "$2"
}

# Builds the anchor library against the headers in $1, into $2.
build_anchor() {
  "$cxx" -std=c++20 -shared -fPIC -g -femit-class-debug-always -fvisibility=hidden \
    -I"$1" "$abi_dir/anchor.cc" -o "$2"
}

# Compares $2 with the baseline $1; prints the report and fails on any change.
compare() {
  local status=0
  # --harmless: libabigail counts a virtual operation whose signature changed
  # in place as harmless, but every caller through the table breaks.
  abidiff --harmless --suppressions "$abi_dir/suppressions.ini" "$1" "$2" >"$work/report.txt" || status=$?
  if ((status == 0)); then
    return 0
  fi
  cat "$work/report.txt"
  if ((status & 8)); then
    echo "abi/check.sh: $(basename "$1"): incompatible change; not allowed within a major version"
  elif ((status & 4)); then
    echo "abi/check.sh: $(basename "$1"): the interface changed; if the change only adds" \
      "(a new exported function, a new interface with a new id), refresh the baselines" \
      "with --update in the commit that raises the minor version"
  else
    echo "abi/check.sh: abidiff failed with status $status"
  fi
  return 1
}

if $self_test; then
  build_anchor "$include_dir" "$work/anchor.so"
  dump "$include_dir" "$work/anchor.so" "$work/base.abi"
  failures=0
  # Each case edits a copy of the headers with a Python snippet (the file as
  # s) and says whether the check must notice.
  while IFS='|' read -r expect file edit; do
    rm -rf "$work/mutant" && cp -r "$include_dir" "$work/mutant"
    python3 - "$work/mutant/tdd/$file" "$edit" <<'PY'
import sys
path, edit = sys.argv[1], sys.argv[2]
s = open(path).read()
t = eval(edit)
if t == s:
    sys.exit("edit changed nothing in " + path)
open(path, "w").write(t)
PY
    build_anchor "$work/mutant" "$work/mutant.so"
    dump "$work/mutant" "$work/mutant.so" "$work/mutant.abi"
    if compare "$work/base.abi" "$work/mutant.abi" >/dev/null; then noticed=no; else noticed=yes; fi
    if [[ $noticed != "$expect" ]]; then
      echo "abi/check.sh self-test: noticed=$noticed, expected $expect: $file: $edit"
      failures=$((failures + 1))
    fi
  done <<'CASES'
yes|window.h|s.replace("virtual int Unlock() = 0;", "@").replace("virtual bool IsLocked() = 0;", "virtual int Unlock() = 0;").replace("@", "virtual bool IsLocked() = 0;")
yes|window.h|s.replace("virtual bool IsRoot() = 0;", "virtual bool IsRoot() = 0;\n  virtual int Detach() = 0;")
yes|aggregation.h|s.replace("int count,", "long count,")
yes|item.h|s.replace("virtual double GetValue(int i) = 0;", "virtual float GetValue(int i) = 0;")
yes|position.h|s.replace("std::uint32_t index;", "std::uint32_t index;\n  std::uint32_t window;").replace("static_assert(sizeof(ItemPosition)", "static_assert(true || sizeof(ItemPosition)")
yes|host.h|s.replace("virtual int HostReserved1() = 0;\n  // (code", "// (code")
yes|base.h|s.replace("const char* instanceName;", "const char* instanceName;\n  int generation;")
no|window.h|s.replace("// Gives one reader lock back", "// Returns one reader lock")
CASES
  if ((failures)); then
    echo "abi/check.sh self-test: $failures case(s) wrong"
    exit 1
  fi
  echo "abi/check.sh self-test: every case as expected"
  exit 0
fi

if [[ -z $library ]]; then
  echo "usage: abi/check.sh [--include DIR] [--update] LIBRARY | --self-test" >&2
  exit 2
fi
if ! readelf -S "$library" | grep -q '\.debug_info'; then
  echo "abi/check.sh: $library has no debug information; build it RelWithDebInfo" >&2
  exit 2
fi

build_anchor "$include_dir" "$work/anchor.so"
dump "$include_dir" "$work/anchor.so" "$work/interfaces.abi"
dump "$include_dir" "$library" "$work/libtdd.abi"

if $update; then
  cp "$work/interfaces.abi" "$abi_dir/interfaces.abi"
  cp "$work/libtdd.abi" "$abi_dir/libtdd.abi"
  echo "abi/check.sh: baselines written to $abi_dir"
  exit 0
fi

ok=true
compare "$abi_dir/libtdd.abi" "$work/libtdd.abi" || ok=false
compare "$abi_dir/interfaces.abi" "$work/interfaces.abi" || ok=false
if $ok; then
  echo "abi/check.sh: the module and its interfaces match the baselines"
else
  exit 1
fi
