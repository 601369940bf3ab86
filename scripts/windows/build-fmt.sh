#!/usr/bin/env bash
# Cross-builds a static libfmt for x86_64 Windows with mingw-w64 from Debian's fmtlib source package
# (the version the Linux build uses, with Debian's patches) and installs it into the dependency
# cache, DEPS_DIR/fmtlib-<Debian version> (see debian-source-cache.sh for when it is built again),
# with its CMake package (fmt::fmt).
#
# Compiled once here rather than used header-only: with FMT_HEADER_ONLY every file that logs
# compiled fmt's whole implementation again, which made up about a third of the Windows build.
#
# Usage: build-fmt.sh DEPS_DIR
# Prints the install prefix on standard output; progress goes to standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
deps_dir=${1:?usage: build-fmt.sh DEPS_DIR}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)

package=fmtlib
. "$here/debian-source-cache.sh"

cache_reuse
cache_unpack
echo "$package: building $debian_version (log: $log)" >&2
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
build=$build_root/$package-$debian_version-build
rm -rf "$build"
cache_run cmake -S "$src" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=OFF -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON "${launcher[@]}"
cache_run nice -n 10 cmake --build "$build" -j"${QUORVEL_BUILD_JOBS:-$(nproc)}"
cache_run cmake --install "$build"
rm -rf "$build"
cache_finish lib/libfmt.a include/fmt/format.h lib/cmake/fmt/fmt-config.cmake
