#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one, bounded by time or by executions.
# Usage: fuzz/run.sh SECONDS          each target for SECONDS (CI's short run)
#        fuzz/run.sh --runs COUNT     each target for COUNT executions (the long run, a benchmark:
#                                     at least 10000000 before a release)
# Build directory: $QUORVEL_FUZZ_BUILD_DIR, default build-fuzz. Inputs that grow coverage are kept
# under <build directory>/fuzz-corpus; a crash leaves its input in the current directory and makes
# the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--runs" ]; then
  bound=(-runs="${2:?usage: fuzz/run.sh --runs COUNT}")
  what="${2} executions"
else
  seconds=${1:?usage: fuzz/run.sh SECONDS | --runs COUNT}
  bound=(-max_total_time="$seconds")
  what="${seconds}s"
fi
build_dir=${QUORVEL_FUZZ_BUILD_DIR:-build-fuzz}
targets=(http_request sign_body)

# Line tables only (-g1): a crash's stack still names files and lines.
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DQUORVEL_FUZZ=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_GUI=OFF
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

for target in "${targets[@]}"; do
  corpus="$build_dir/fuzz-corpus/$target"
  mkdir -p "$corpus"
  echo "== fuzz_$target for $what =="
  started=$SECONDS
  "$build_dir/fuzz/fuzz_$target" "${bound[@]}" -print_final_stats=1 \
    "$corpus" "fuzz/corpus/$target"
  echo "fuzz_$target: $((SECONDS - started)) s"
done
