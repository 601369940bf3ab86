#!/usr/bin/env bash
# Builds a static OpenSSL for x86_64 Windows with mingw-w64 and installs it into a cache folder,
# DEPS_DIR/openssl-<version>. A finished install is kept: a later run reuses it without fetching
# or building anything. QUORVEL_OPENSSL_REFRESH=1 reads the Sources index again and builds the
# version it names when that one is not in the cache yet (for example after a security update).
#
# Usage: build-openssl.sh DEPS_DIR
# Prints the install prefix on standard output; progress goes to standard error.
#
# Configure flags: no-shared (static libcrypto/libssl), no-module (the legacy provider is built
# into libcrypto, so a static .exe can load it by name to open old PKCS#12 files), no-tests.
#
# The folders compiled into libcrypto (OPENSSLDIR, where openssl.cnf is read from at start-up, and
# the engines and modules folders) are under "C:/Program Files/OpenSSL", which only administrators
# can write. They must not be this cache's Unix path: on Windows "/work/..." means "\work\..." on
# the current drive, a folder any user can create, and an openssl.cnf planted there would be
# loaded by the agent. So OpenSSL is configured with that Windows prefix (accepted because this is
# a cross build) and installed with DESTDIR into a staging folder, then moved into the cache.
# No --openssldir: Configure would take "C:/..." for a relative path on Linux and append it to
# the prefix; the default, <prefix>/ssl, is the right kind of folder anyway.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
deps_dir=${1:?usage: build-openssl.sh DEPS_DIR}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)
stamp_name=.quorvel-openssl-built

cached_prefix() {
  # The newest finished install in the cache, if any.
  local stamps
  stamps=$(find -H "$deps_dir" -mindepth 2 -maxdepth 2 -path "$deps_dir/openssl-*/$stamp_name" 2>/dev/null |
    sort -V | tail -1)
  [ -n "$stamps" ] && dirname "$stamps"
}

if [ "${QUORVEL_OPENSSL_REFRESH:-0}" != 1 ] && prefix=$(cached_prefix); then
  echo "openssl: using the cached build in $prefix" >&2
  echo "$prefix"
  exit 0
fi

read -r version tarball < <("$here/fetch-openssl.sh" "$deps_dir/fetch")
prefix=$deps_dir/openssl-$version
if [ -f "$prefix/$stamp_name" ]; then
  echo "openssl: $version is already built in $prefix" >&2
  echo "$prefix"
  exit 0
fi

triple=x86_64-w64-mingw32
for tool in "$triple-gcc" "$triple-ar" "$triple-ranlib" "$triple-windres" perl make; do
  command -v "$tool" >/dev/null || { echo "openssl: $tool not found" >&2; exit 1; }
done

windows_prefix="C:/Program Files/OpenSSL"
build_root=$deps_dir/build
stage=$build_root/openssl-$version-stage
rm -rf "$build_root/openssl-$version" "$stage" "$prefix"
mkdir -p "$build_root"
echo "openssl: unpacking $(basename "$tarball")" >&2
tar -xf "$tarball" -C "$build_root"
src=$build_root/openssl-$version
[ -f "$src/Configure" ] || { echo "openssl: $src/Configure missing after unpacking" >&2; exit 1; }

jobs=${QUORVEL_BUILD_JOBS:-$(nproc)}
# Through ccache when there is one: a build tree made anew (a fresh clone, a removed cache) then
# compiles from ccache's store. The Makefile's CC is $(CROSS_COMPILE)gcc, replaced here whole.
make_cc=()
if command -v ccache >/dev/null; then
  make_cc=(CC="ccache $triple-gcc")
fi
log=$build_root/openssl-$version.log
echo "openssl: building $version (log: $log)" >&2
start=$(date +%s)
(
  cd "$src"
  ./Configure mingw64 no-shared no-module no-tests \
    --cross-compile-prefix="$triple-" \
    --prefix="$windows_prefix" --libdir=lib
  nice -n 10 make -j"$jobs" "${make_cc[@]}" build_libs
  # The Makefile writes $(DESTDIR)$(INSTALLTOP) with nothing between: hence the final slash.
  make "${make_cc[@]}" install_dev DESTDIR="$stage/"
) >"$log" 2>&1 || {
  echo "openssl: build failed; last lines of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

mv "$stage/$windows_prefix" "$prefix"
rm -rf "$stage"
for f in lib/libcrypto.a lib/libssl.a include/openssl/opensslv.h; do
  [ -f "$prefix/$f" ] || { echo "openssl: $prefix/$f missing after install" >&2; exit 1; }
done
echo "$version" >"$prefix/$stamp_name"
rm -rf "$src"
echo "openssl: $version built and installed in $prefix in $(($(date +%s) - start)) s" >&2
echo "$prefix"
