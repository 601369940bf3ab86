#!/usr/bin/env bash
# Cross-builds a static libjpeg (libjpeg.a, the libjpeg 6b interface) for x86_64 Windows with
# mingw-w64 from Debian's libjpeg-turbo source package and installs it into the dependency cache,
# DEPS_DIR/libjpeg-turbo-<Debian version> (see debian-source-cache.sh for when it is built again).
#
# Without the SIMD code (it needs nasm): qpdf decodes JPEG only when asked to recompress images,
# which the agent never does, so the plain C code is enough and one build tool fewer is needed.
#
# Usage: build-libjpeg-turbo.sh DEPS_DIR
# Prints the install prefix on standard output; progress goes to standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
deps_dir=${1:?usage: build-libjpeg-turbo.sh DEPS_DIR}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)
package=libjpeg-turbo
. "$here/debian-source-cache.sh"

cache_reuse
cache_unpack
echo "$package: building $debian_version (log: $log)" >&2
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
build=$build_root/$package-$debian_version-build
rm -rf "$build"
cache_run cmake -S "$src" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
  -DWITH_JAVA=OFF "${launcher[@]}"
cache_run nice -n 10 cmake --build "$build" -j"${QUORVEL_BUILD_JOBS:-$(nproc)}"
cache_run cmake --install "$build"
rm -rf "$build"
cache_finish lib/libjpeg.a include/jpeglib.h include/jconfig.h include/jmorecfg.h include/jerror.h
