#!/usr/bin/env bash
# Installs what is missing, builds quorvel with its tests and runs every test (unit, integration,
# GUI under an off-screen platform, end-to-end under Xvfb). Extra arguments go to ctest.
# QUORVEL_WERROR=ON builds with warnings as errors (CI does).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=${QUORVEL_BUILD_DIR:-build}
# Built with the flags the Debian package is built with (scripts/package.sh can then pack this
# very build).
source scripts/debian-flags.sh
started=$SECONDS
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=ON \
  -DQUORVEL_WERROR="${QUORVEL_WERROR:-OFF}" "${debian_flag_args[@]}"
cmake --build "$build_dir" -j"$(nproc)"
echo "time: build $((SECONDS - started)) s"

started=$SECONDS
status=0
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j2 "$@" || status=$?
echo "time: tests $((SECONDS - started)) s"
exit "$status"
