#!/usr/bin/env bash
# Cross-builds a static zlib (libz.a) for x86_64 Windows with mingw-w64 from Debian's zlib source
# package (the .dfsg tarball, which has no win32/ folder: zlib's own configure script takes the
# cross compiler through CHOST) and installs it into the dependency cache,
# DEPS_DIR/zlib-<Debian version> (see debian-source-cache.sh for when it is built again).
#
# Usage: build-zlib.sh DEPS_DIR
# Prints the install prefix on standard output; progress goes to standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
deps_dir=${1:?usage: build-zlib.sh DEPS_DIR}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)
package=zlib
. "$here/debian-source-cache.sh"

cache_reuse
cache_unpack
echo "$package: building $debian_version (log: $log)" >&2
cc="$cache_triple-gcc-posix"
command -v ccache >/dev/null && cc="ccache $cc"
(
  cd "$src"
  export CHOST=$cache_triple CC="$cc" AR="$cache_triple-ar" RANLIB="$cache_triple-ranlib"
  export CFLAGS="-O2"
  cache_run ./configure --static --prefix="$prefix"
  cache_run nice -n 10 make -j"${QUORVEL_BUILD_JOBS:-$(nproc)}" libz.a
  cache_run make install
)
cache_finish lib/libz.a include/zlib.h include/zconf.h
