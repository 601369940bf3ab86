#!/usr/bin/env bash
# Installs what is missing, builds quorvel and starts the agent (window, tray icon and the HTTP
# service on 127.0.0.1:65432).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build_dir=${QUORVEL_BUILD_DIR:-build-release}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF
cmake --build "$build_dir" -j"$(nproc)" --target quorvel
exec "$build_dir/src/app/quorvel"
