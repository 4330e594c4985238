#!/usr/bin/env bash
# Checks the SDK the way a host or plug-in developer meets it: builds the
# module for /usr, as the Debian packages are (scripts/package-check.sh can
# package the same tree), installs it into a temporary prefix, moves the
# installed tree to another prefix, and then, from there only:
#   - the library, its SONAME and version links, the headers, the CMake
#     package and the pkg-config file are in place;
#   - pkg-config --cflags --libs tdd points into the moved prefix, and a
#     program built with those flags links the module and runs;
#   - find_package(tdd CONFIG) accepts version 1 and refuses other majors;
#   - the example plug-in (examples/range_plugin) builds out of tree with
#     find_package and runs in its host;
#   - the minimal host (examples/minimal_host), built out of tree against
#     tdd::headers only, loads the module and runs;
#   - the runtime component alone holds the module and tdd-host, and that
#     tdd-host runs the sample;
#   - every installed header compiles alone under C++17 and C++20 with each
#     compiler installed;
#   - the module's binary interface matches the baselines in abi/, and the
#     ABI check itself notices breaking changes.
#
#   scripts/sdk-check.sh            (BUILD_DIR, default build-sdk; CXX, default g++)
#
# Needs cmake, ninja, pkg-config, make, python3 and abigail-tools.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build-sdk}
cxx=${CXX:-g++}
version=$(sed -n 's/^project(tdd VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
major=${version%%.*}
minor=$(cut -d. -f2 <<<"$version")
library=libtdd.so.$version
work=$(mktemp -d /tmp/tdd-sdk.XXXXXX)
trap 'rm -rf "$work"' EXIT
log=$work/log.txt

passed=0
failed=0

# Runs one named step; its output is shown only when it fails.
step() {
  local name=$1
  shift
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "ok    $name"
  else
    failed=$((failed + 1))
    echo "FAIL  $name"
    sed 's/^/      /' "$log"
  fi
}

finish() {
  echo "sdk-check: $passed passed, $failed failed"
  ((failed == 0))
  exit
}

build_and_install() {
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DTDD_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr &&
    cmake --build "$build_dir" &&
    cmake --install "$build_dir" --prefix "$work/staged" &&
    # Nothing may still point at the prefix the tree was installed to.
    mv "$work/staged" "$work/sdk"
}

installed_layout() {
  local lib=$work/sdk/$libdir
  [[ $(readlink "$lib/libtdd.so") == "libtdd.so.$major" ]] &&
    [[ $(readlink "$lib/libtdd.so.$major") == "$library" ]] &&
    [[ -f $lib/$library ]] &&
    readelf -d "$lib/$library" | grep -q "Library soname: \[libtdd.so.$major\]" &&
    for header in "$root"/include/tdd/*.h; do
      cmp "$header" "$work/sdk/include/tdd/$(basename "$header")" || return 1
    done &&
    [[ -f $lib/cmake/tdd/tddConfig.cmake && -f $lib/cmake/tdd/tddConfigVersion.cmake ]] &&
    [[ -f $lib/pkgconfig/tdd.pc ]] &&
    [[ -f $work/sdk/share/doc/tdd/LICENSE && -f $work/sdk/share/doc/tdd/sdk.md ]] &&
    [[ -f $work/sdk/share/doc/tdd/examples/minimal_host/host.cc ]] &&
    [[ -f $work/sdk/share/doc/tdd/examples/range_plugin/plugin.cc ]] &&
    ! grep -rl "$work/staged" "$work/sdk"
}

pkg_config_flags() {
  local flags include_dir lib_dir
  flags=$(PKG_CONFIG_PATH=$work/sdk/$libdir/pkgconfig pkg-config --cflags --libs tdd) || return 1
  echo "pkg-config --cflags --libs tdd: $flags"
  include_dir=$(sed -n 's/.*-I\([^ ]*\).*/\1/p' <<<"$flags")
  lib_dir=$(sed -n 's/.*-L\([^ ]*\).*/\1/p' <<<"$flags")
  [[ $flags == *-ltdd* ]] &&
    [[ $(realpath "$include_dir") == "$work/sdk/include" ]] &&
    [[ $(realpath "$lib_dir") == "$work/sdk/$libdir" ]] &&
    [[ $(PKG_CONFIG_PATH=$work/sdk/$libdir/pkgconfig pkg-config --modversion tdd) == "$version" ]]
}

pkg_config_program() {
  mkdir -p "$work/pc" &&
    PKG_CONFIG_PATH=$work/sdk/$libdir/pkgconfig make -C "$work/pc" \
      -f "$root/examples/pkg-config/Makefile" VPATH="$root/examples/pkg-config" CXX="$cxx" &&
    "$work/pc/counted"
}

# Configures a probe project that asks for version $1 and says whether the
# package was found.
version_probe() {
  local dir=$work/probe-$1
  mkdir -p "$dir"
  cat >"$dir/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(probe LANGUAGES CXX)
find_package(tdd $1 CONFIG)
if(NOT tdd_FOUND OR NOT TARGET tdd::tdd)
  message(FATAL_ERROR "tdd $1 not found")
endif()
message(STATUS "found tdd \${tdd_VERSION} for a request of $1")
EOF
  cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$work/sdk" -DCMAKE_CXX_COMPILER="$cxx"
}

package_versions() {
  local accepted refused
  for accepted in "$major" "$major.0" "$version"; do
    version_probe "$accepted" || return 1
  done
  for refused in "$((major - 1)).9" "$major.$((minor + 1))" "$((major + 1))" "$((major + 1)).0"; do
    if version_probe "$refused"; then
      echo "a request for $refused was accepted"
      return 1
    fi
  done
}

example_plugin() {
  cmake -S "$root/examples/range_plugin" -B "$work/example" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/sdk" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
    cmake --build "$work/example" &&
    ctest --test-dir "$work/example" --output-on-failure -V
}

# Built from the sources the SDK installs, as a host author copies them.
minimal_host() {
  cmake -S "$work/sdk/share/doc/tdd/examples/minimal_host" -B "$work/minimal-host" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/sdk" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON &&
    cmake --build "$work/minimal-host" &&
    ! readelf -d "$work/minimal-host/tdd-minimal-host" | grep -q libtdd &&
    "$work/minimal-host/tdd-minimal-host"
}

# What a machine that only runs tdd-host gets: the module by its SONAME,
# tdd-host and the licence; no headers, no package files, no libtdd.so link.
runtime_component() {
  local prefix=$work/runtime
  cmake --install "$build_dir" --component runtime --prefix "$prefix" &&
    [[ -x $prefix/bin/tdd-host && -f $prefix/$libdir/$library ]] &&
    [[ $(readlink "$prefix/$libdir/libtdd.so.$major") == "$library" ]] &&
    [[ -f $prefix/share/doc/tdd/LICENSE ]] &&
    [[ ! -e $prefix/include && ! -e $prefix/$libdir/libtdd.so && ! -e $prefix/$libdir/cmake ]] &&
    "$prefix/bin/tdd-host" --chain 24:1,168:24 --stats --output "$work/runtime.csv" \
      "$root/data/seattle-weather-hourly-normals.csv" &&
    [[ $(wc -l <"$work/runtime.csv") -gt 300 ]]
}

headers_alone() {
  cmake -DCOMPILER="$1" -DINCLUDE_DIR="$work/sdk/include" -DSTANDARDS=17,20 \
    -DFLAGS=-Wall,-Wextra,-pedantic,-Werror -DWORK_DIR="$work/headers-$1" \
    -P "$root/tests/headers/compile_alone.cmake"
}

step "build the module and install it into a prefix that is then moved" build_and_install
((failed == 0)) || finish
# Under /usr, GNUInstallDirs picks the multiarch library directory.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build_dir/CMakeCache.txt")
step "installed library, SONAME, version links, headers, package files" installed_layout
step "pkg-config --cflags --libs tdd from the moved prefix" pkg_config_flags
step "a program built with pkg-config's flags links and runs" pkg_config_program
step "find_package(tdd) accepts $major, $major.0, $version and refuses other versions" package_versions
step "the example plug-in builds out of tree with find_package and runs" example_plugin
# Keep the example's output in the log of a successful run too: it is what
# the example prints for its user.
sed -n '/ranges of the last hour/,/tdd-example-host: done/p' "$log" | sed 's/^[0-9]*: /      /'
step "the minimal host builds against tdd::headers only, loads the module and runs" minimal_host
step "the runtime component alone: the module, tdd-host, and tdd-host runs" runtime_component
for compiler in g++ clang++; do
  if command -v "$compiler" >/dev/null; then
    step "installed headers compile alone, C++17 and C++20, $compiler" headers_alone "$compiler"
  fi
done
step "binary interface matches abi/ baselines" \
  "$root/abi/check.sh" --include "$work/sdk/include" "$work/sdk/$libdir/$library"
step "the ABI check notices breaking changes" "$root/abi/check.sh" --self-test
finish
