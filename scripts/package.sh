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

source scripts/debian-flags.sh
[ "${#debian_flag_args[@]}" -gt 0 ] || { echo "package.sh: dpkg-buildflags gave no flags" >&2; exit 1; }
# A folder configured already keeps its own choices: the tests' build folder (CI packages the
# build its tests ran on, whose flags are these same ones) is reused without rebuilding.
first_configure=()
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  first_configure=(-DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF)
  if command -v ccache >/dev/null; then
    first_configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
fi
started=$SECONDS
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUORVEL_BUILD_GUI=ON "${first_configure[@]}" "${debian_flag_args[@]}"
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
