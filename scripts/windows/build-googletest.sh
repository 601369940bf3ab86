#!/usr/bin/env bash
# Cross-builds GoogleTest and GoogleMock from Debian's googletest package (/usr/src/googletest)
# with the mingw-w64 toolchain and installs them into DEPS_DIR/googletest-<package version>, where
# find_package(GTest) finds them. A finished install is reused as long as the package version and
# the compiler are the same.
#
# Usage: build-googletest.sh DEPS_DIR
# Prints the install prefix on standard output; progress goes to standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
deps_dir=${1:?usage: build-googletest.sh DEPS_DIR}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)
source_dir=/usr/src/googletest
toolchain=$repo/cmake/toolchains/x86_64-w64-mingw32.cmake

[ -f "$source_dir/CMakeLists.txt" ] || { echo "googletest: $source_dir missing (package googletest)" >&2; exit 1; }
package_version=$(dpkg-query -W -f='${Version}' googletest)
upstream_version=${package_version%%-*}
prefix=$deps_dir/googletest-$upstream_version
stamp=$prefix/.quorvel-googletest-built
key="googletest $package_version; $(x86_64-w64-mingw32-g++-posix --version | head -1)"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
  echo "googletest: using the cached build in $prefix" >&2
  echo "$prefix"
  exit 0
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

build=$deps_dir/build/googletest
log=$deps_dir/build/googletest.log
rm -rf "$build" "$prefix"
mkdir -p "$build"
echo "googletest: building $upstream_version from $source_dir (log: $log)" >&2
start=$(date +%s)
{
  cmake -S "$source_dir" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON "${launcher[@]}"
  nice -n 10 cmake --build "$build" -j"${QUORVEL_BUILD_JOBS:-$(nproc)}"
  cmake --install "$build"
} >"$log" 2>&1 || {
  echo "googletest: build failed; last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}
[ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ] ||
  { echo "googletest: GTestConfig.cmake missing after install" >&2; exit 1; }
echo "$key" >"$stamp"
rm -rf "$build"
echo "googletest: built and installed in $prefix in $(($(date +%s) - start)) s" >&2
echo "$prefix"
