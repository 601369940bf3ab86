#!/usr/bin/env bash
# Cross-builds a static libqpdf for x86_64 Windows with mingw-w64 from Debian's qpdf source package
# (with Debian's patches), against the static zlib and libjpeg of build-zlib.sh and
# build-libjpeg-turbo.sh, and installs it into the dependency cache, DEPS_DIR/qpdf-<Debian version>
# (see debian-source-cache.sh for when it is built again; a new zlib or libjpeg build means a new
# qpdf build too).
#
# Only the library and its headers: qpdf's command-line tools, examples, tests and manual are
# neither built nor installed. Its own crypto (RC4, AES, MD5, SHA-2 in libqpdf itself), not
# OpenSSL's or GnuTLS's: the agent hashes and signs with its own OpenSSL, and qpdf needs crypto
# only to read encrypted files, which the agent refuses anyway. Random numbers come from Windows
# (advapi32's CryptGenRandom).
#
# Usage: build-qpdf.sh DEPS_DIR
# Prints the install prefix on standard output; progress goes to standard error.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
deps_dir=${1:?usage: build-qpdf.sh DEPS_DIR}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)

zlib_prefix=$("$here/build-zlib.sh" "$deps_dir")
jpeg_prefix=$("$here/build-libjpeg-turbo.sh" "$deps_dir")

package=qpdf
. "$here/debian-source-cache.sh"
cache_key+="
zlib $(tr "\n" " " <"$zlib_prefix/$cache_stamp_name")
libjpeg-turbo $(tr "\n" " " <"$jpeg_prefix/$cache_stamp_name")"

cache_reuse
cache_unpack
echo "$package: building $debian_version (log: $log)" >&2
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
build=$build_root/$package-$debian_version-build
rm -rf "$build"
# zlib and libjpeg named outright; pkg-config kept away, as it would offer the build machine's own.
export PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH=
# qpdf's configure checks link with "Advapi32", as Windows' case-blind file system allows; mingw-w64
# ships libadvapi32.a, so on Linux every check would fail (stdint.h, fseeko, ... reported missing)
# and the build break. A folder with the name as qpdf spells it is added to the checks' link.
case_links=$build/case-links
mkdir -p "$case_links"
ln -sf "$(x86_64-w64-mingw32-gcc-posix -print-file-name=libadvapi32.a)" "$case_links/libAdvapi32.a"
cache_run cmake -S "$src" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
  -DUSE_IMPLICIT_CRYPTO=OFF -DREQUIRE_CRYPTO_NATIVE=ON \
  -DBUILD_DOC=OFF -DINSTALL_MANUAL=OFF -DINSTALL_EXAMPLES=OFF -DINSTALL_PKGCONFIG=OFF \
  -DINSTALL_CMAKE_PACKAGE=OFF \
  -DZLIB_H_PATH="$zlib_prefix/include" -DZLIB_LIB_PATH="$zlib_prefix/lib/libz.a" \
  -DLIBJPEG_H_PATH="$jpeg_prefix/include" -DLIBJPEG_LIB_PATH="$jpeg_prefix/lib/libjpeg.a" \
  -DCMAKE_REQUIRED_LINK_OPTIONS="-L$case_links" "${launcher[@]}"
# The checks that must hold for this target; each failed above only with a broken check set-up.
for found in HAVE_STDINT_H HAVE_INTTYPES_H; do
  grep -q "^$found:INTERNAL=1" "$build/CMakeCache.txt" ||
    { echo "qpdf: configure did not find $found (see $log)" >&2; exit 1; }
done
cache_run nice -n 10 cmake --build "$build" -j"${QUORVEL_BUILD_JOBS:-$(nproc)}" --target libqpdf
# The "dev" component holds the static library and the headers, nothing else.
cache_run cmake --install "$build" --component dev
rm -rf "$build"
cache_finish lib/libqpdf.a include/qpdf/QPDF.hh include/qpdf/DLL.h
