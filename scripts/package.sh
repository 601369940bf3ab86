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
for tool in cmake cpack dpkg-buildflags dpkg-shlibdeps gzip; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

# Every hardening feature Debian has (bindnow and PIE included).
export DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all}
# CMake reads no CPPFLAGS: the preprocessor flags (_FORTIFY_SOURCE) go with the compiler's.
# The flags are passed on every run, not taken from the environment, which CMake reads only when
# it first configures the folder.
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

started=$SECONDS
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_GUI=ON "${launcher[@]}" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags"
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
