#!/usr/bin/env bash
# Builds the Debian package dist/quorvel_<version>_<arch>.deb: the program built with Debian's
# hardening flags, installed under /usr and packed by CPack, its library dependencies found by
# dpkg-shlibdeps. The version is project(VERSION) in CMakeLists.txt.
#   QUORVEL_PACKAGE_BUILD_DIR  build folder (build-package)
#   QUORVEL_JOBS               parallel compile jobs (all processors)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${QUORVEL_PACKAGE_BUILD_DIR:-build-package}
jobs=${QUORVEL_JOBS:-$(nproc)}
for tool in cmake cpack dpkg-buildflags dpkg-shlibdeps fakeroot; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# CMake reads no CPPFLAGS: the preprocessor flags (_FORTIFY_SOURCE) go with the compiler's.
cppflags=$(dpkg-buildflags --get CPPFLAGS)
export CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
export LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

started=$SECONDS
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_GUI=ON "${launcher[@]}"
cmake --build "$build_dir" -j"$jobs"
echo "time: package build $((SECONDS - started)) s"

started=$SECONDS
rm -rf "$build_dir/cpack"
(cd "$build_dir" && cpack -G DEB -B "$PWD/cpack")
mkdir -p dist
shopt -s nullglob
debs=("$build_dir"/cpack/quorvel_*.deb)
[ "${#debs[@]}" -eq 1 ] || { echo "package.sh: expected one .deb, found ${#debs[@]}" >&2; exit 1; }
deb=dist/$(basename "${debs[0]}")
mv -f "${debs[0]}" "$deb"
echo "time: cpack $((SECONDS - started)) s"
echo "package: $deb"
