#!/usr/bin/env bash
# Cross-builds a static libspdlog for x86_64 Windows with mingw-w64 from Debian's spdlog source
# package (the version the Linux build uses, with Debian's patches: fmt is the external one, as on
# Debian), against the libfmt of build-fmt.sh, and installs it into the dependency cache,
# DEPS_DIR/spdlog-<Debian version> (see debian-source-cache.sh for when it is built again; a new fmt
# build means a new spdlog build too), with its CMake package (spdlog::spdlog, SPDLOG_COMPILED_LIB).
#
# Compiled once, as Debian ships it, rather than used header-only: header-only, every file that
# logs compiled spdlog's implementation again.
#
# Usage: build-spdlog.sh DEPS_DIR
# Prints the install prefix on standard output; progress goes to standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
deps_dir=${1:?usage: build-spdlog.sh DEPS_DIR}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)

fmt_prefix=$("$here/build-fmt.sh" "$deps_dir")

package=spdlog
. "$here/debian-source-cache.sh"
cache_key+="
fmtlib $(tr "\n" " " <"$fmt_prefix/$cache_stamp_name")"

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
  -DSPDLOG_BUILD_SHARED=OFF -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF \
  -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_INSTALL=ON \
  -Dfmt_DIR="$fmt_prefix/lib/cmake/fmt" "${launcher[@]}"
cache_run nice -n 10 cmake --build "$build" -j"${QUORVEL_BUILD_JOBS:-$(nproc)}"
cache_run cmake --install "$build"
rm -rf "$build"
cache_finish lib/libspdlog.a include/spdlog/spdlog.h lib/cmake/spdlog/spdlogConfig.cmake
