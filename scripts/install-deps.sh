#!/usr/bin/env bash
# Installs the Debian packages that are missing, for one of two uses:
#
#   scripts/install-deps.sh demo   what scripts/demo.sh needs: a compiler,
#                                  CMake, Ninja, gnuplot, zlib, libzstd, the
#                                  date/tz library and the zone database
#   scripts/install-deps.sh        what scripts/check.sh needs: all of that and
#                                  clang, the sanitizer runtimes, GoogleTest,
#                                  Google Benchmark, valgrind, abigail-tools,
#                                  pkg-config, make, python3, help2man, the
#                                  Debian package tools (dpkg-dev, file),
#                                  clang-format 14, clang-tidy 14 and
#                                  redis-server and redis-tools (the Redis
#                                  tests start their own servers)
#
# apt-get runs as root: directly when the script is root, through sudo when
# it is not and sudo is there.
set -euo pipefail

demo_packages=(g++ cmake ninja-build gnuplot-nox zlib1g-dev libzstd-dev
  libhowardhinnant-date-dev tzdata)
check_packages=(
  "${demo_packages[@]}" make clang libclang-rt-14-dev pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev valgrind abigail-tools help2man
  dpkg-dev file clang-format-14 clang-tidy-14 redis-server redis-tools
)

case ${1:-check} in
  demo) packages=("${demo_packages[@]}") ;;
  check) packages=("${check_packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [demo|check]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: not root and no sudo; install as root: ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
