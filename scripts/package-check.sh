#!/usr/bin/env bash
# Checks the Debian packages the way a user meets them: builds the tree for
# /usr, makes the packages with `cpack -G DEB`, checks what each holds and
# needs, installs both, and then, from the installed files only:
#   - tdd-host --version names the project's version, tdd-host runs the
#     sample, and man finds its page;
#   - pkg-config's flags carry the headers' language standard, and the
#     pkg-config example builds with them and runs;
#   - the minimal host and the example plug-in build from the sources the
#     package installs, with find_package finding the installed SDK, and run.
# Then it removes the packages again and checks that the machine holds the
# same packages and none of their files, as before; an EXIT trap removes them
# on a failure too.
#
# As root the packages are installed on this machine with apt-get; for any
# other user they are unpacked into a scratch root instead (dpkg-deb -x),
# which checks everything but the install and removal themselves. It refuses
# to run when tdd or tdd-dev is installed already, since removing them
# afterwards would not leave the machine as it was.
#
#   scripts/package-check.sh      (BUILD_DIR, default build/package; JOBS;
#                                  BUILD_TYPE, default Release)
#
# A BUILD_DIR that scripts/sdk-check.sh built (BUILD_TYPE=RelWithDebInfo) is
# configured for /usr already and is packaged as it stands.
#
# Needs cmake, ninja, dpkg-dev, file, help2man, pkg-config and make.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$(realpath -m "${BUILD_DIR:-$root/build/package}")
jobs=${JOBS:-$(nproc)}
build_type=${BUILD_TYPE:-Release}
version=$(sed -n 's/^project(tdd VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
major=${version%%.*}
packages=(tdd-dev tdd)
work=$(mktemp -d /tmp/tdd-package.XXXXXX)
on_machine=false  # true from the moment apt-get may have changed anything

say() { echo "package-check: $*"; }
fail() {
  say "FAIL: $*" >&2
  exit 1
}

# Removes the packages and whatever their install brought along, so that the
# machine holds the packages it held before.
remove_packages() {
  local added
  added=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' |
    awk '$1 ~ /^.i/ {print $2}' | sort | comm -13 "$work/before.txt" -)
  if [[ -n $added ]]; then
    # shellcheck disable=SC2086  # one package name a word
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=120 $added
  fi
  on_machine=false
}

cleanup() {
  local status=$?
  if $on_machine; then
    say "removing the packages after a failure"
    remove_packages >/dev/null 2>&1 || status=1
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

say "building for /usr and making the packages"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_INSTALL_PREFIX=/usr -DTDD_BUILD_TESTS=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" >/dev/null
rm -rf "$build_dir/packages"
(cd "$build_dir" && cpack -G DEB -B "$build_dir/packages" >/dev/null)
runtime_deb=$(echo "$build_dir"/packages/tdd_"$version"_*.deb)
dev_deb=$(echo "$build_dir"/packages/tdd-dev_"$version"_*.deb)
[[ -f $runtime_deb && -f $dev_deb ]] || fail "cpack made no tdd and tdd-dev packages of $version"

say "what each package holds and needs"
# Paths as dpkg installs them: without the leading "." and, for links,
# without their targets.
contents() { dpkg-deb -c "$1" | awk '{print substr($6, 2)}' | sort; }
contents "$runtime_deb" >"$work/runtime.txt"
contents "$dev_deb" >"$work/dev.txt"
has() { grep -Eq "^$2\$" "$work/$1.txt" || fail "$1 package lacks $2"; }
lacks() { ! grep -Eq "^$2\$" "$work/$1.txt" || fail "$1 package holds $2"; }
libdir='/usr/lib(/[^/]+)?'
has runtime /usr/bin/tdd-host
has runtime "$libdir/libtdd\.so\.$version"
has runtime "$libdir/libtdd\.so\.$major"
has runtime /usr/share/man/man1/tdd-host\.1
has runtime /usr/share/doc/tdd/copyright
lacks runtime "$libdir/libtdd\.so"
lacks runtime '/usr/include/.*'
has dev "$libdir/libtdd\.so"
has dev /usr/include/tdd/tdd\.h
has dev "$libdir/pkgconfig/tdd\.pc"
has dev "$libdir/cmake/tdd/tddConfig\.cmake"
has dev /usr/share/doc/tdd/examples/minimal_host/host\.cc
lacks dev "$libdir/libtdd\.so\.$major"
# Two packages that list the same file cannot both be installed.
shared=$(comm -12 <(grep -v '/$' "$work/runtime.txt") <(grep -v '/$' "$work/dev.txt"))
[[ -z $shared ]] || fail "files in both packages: $shared"
[[ $(dpkg-deb -f "$dev_deb" Depends) == *"tdd (= $version)"* ]] ||
  fail "tdd-dev does not depend on tdd (= $version): $(dpkg-deb -f "$dev_deb" Depends)"
runtime_depends=$(dpkg-deb -f "$runtime_deb" Depends)
[[ $runtime_depends == *libc6* && $runtime_depends == *libstdc++6* &&
  $runtime_depends == *zlib1g* && $runtime_depends == *libzstd1* ]] ||
  fail "tdd's library dependencies are missing: $runtime_depends"
say "tdd depends on: $runtime_depends"

for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^.i'; then
    fail "$package is installed already; remove it first (apt-get purge $package)"
  fi
done

if [[ $(id -u) -eq 0 ]]; then
  say "installing both with apt-get"
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 ~ /^.i/ {print $2}' |
    sort >"$work/before.txt"
  on_machine=true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=120 "$runtime_deb" "$dev_deb" >/dev/null
  prefix=/usr
  sdk_path=()
else
  say "not root: unpacking both into a scratch root"
  for deb in "$runtime_deb" "$dev_deb"; do dpkg-deb -x "$deb" "$work/root"; done
  prefix=$work/root/usr
  sdk_path=(-DCMAKE_PREFIX_PATH="$prefix")
  PKG_CONFIG_PATH=$work/root$(dirname "$(grep '/tdd\.pc$' "$work/dev.txt")")
  export PKG_CONFIG_PATH
fi
examples=$prefix/share/doc/tdd/examples

say "tdd-host from the package: --version, the sample, its man page"
[[ $("$prefix/bin/tdd-host" --version) == *"$version"* ]] ||
  fail "tdd-host --version does not say $version: $("$prefix/bin/tdd-host" --version)"
"$prefix/bin/tdd-host" --chain 24:1,168:24 --output "$work/means.csv" \
  "$root/data/seattle-weather-hourly-normals.csv"
[[ $(wc -l <"$work/means.csv") -gt 300 ]] || fail "tdd-host wrote too few rows"
if [[ $prefix == /usr ]] && command -v man >/dev/null; then
  [[ $(man -w tdd-host) == /usr/share/man/man1/tdd-host.1* ]] || fail "man does not find tdd-host"
fi

say "the SDK's consumers, built from the installed sources"
cflags=$(pkg-config --cflags tdd)
[[ $cflags == *-std=c++17* ]] || fail "pkg-config --cflags tdd carries no -std: $cflags"
[[ $(pkg-config --modversion tdd) == "$version" ]] || fail "tdd.pc is not version $version"
mkdir -p "$work/pc"
make -s -C "$work/pc" -f "$examples/pkg-config/Makefile" VPATH="$examples/pkg-config" >/dev/null
"$work/pc/counted" >/dev/null
cmake -S "$examples/minimal_host" -B "$work/minimal-host" -G Ninja "${sdk_path[@]}" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$work/minimal-host" >/dev/null
"$work/minimal-host/tdd-minimal-host" >/dev/null
cmake -S "$examples/range_plugin" -B "$work/range-plugin" -G Ninja "${sdk_path[@]}" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$work/range-plugin" >/dev/null
ctest --test-dir "$work/range-plugin" --output-on-failure >/dev/null

if $on_machine; then
  say "removing both, and what came with them"
  remove_packages >/dev/null
  for package in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^.i'; then
      fail "$package is still installed"
    fi
  done
  left=$(cat "$work/runtime.txt" "$work/dev.txt" | grep -v '/$' |
    while read -r path; do [[ -e $path || -L $path ]] && echo "$path"; done || true)
  [[ -z $left ]] || fail "files left after the removal: $left"
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | awk '$1 ~ /^.i/ {print $2}' |
    sort | cmp -s - "$work/before.txt" || fail "the installed packages differ from before"
fi
say "passed (tdd $version, $([[ $prefix == /usr ]] && echo "installed and removed" || echo "in a scratch root"))"
