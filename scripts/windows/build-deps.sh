#!/usr/bin/env bash
# Builds every library the Windows cross-build links into the dependency cache, or finds each one
# there already: a static OpenSSL, static zlib, libjpeg and qpdf, static fmt and spdlog, GoogleTest,
# Qt's base module, and the CMake packages of Debian's header-only libraries. Each part is timed
# and the times are printed at the end: a part found in the cache takes a second or so.
#
# Needs the packages of scripts/install-deps.sh --windows; installs nothing itself, so it may run
# while apt is busy elsewhere (.ci/run starts it in the background).
#
# Usage: build-deps.sh DEPS_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
deps_dir=${1:?usage: build-deps.sh DEPS_DIR}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)

# ccache hits from another clone of the repository too: paths relative to the clone.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

timings=()
# part NAME SCRIPT: runs a build script of this folder, noting its wall-clock and CPU time.
part() {
  local name=$1 script=$2 times_file real user sys status=0
  times_file=$(mktemp)
  echo "== $name ==" >&2
  local TIMEFORMAT='%R %U %S'
  # The script's progress goes straight to standard error; its standard output (the prefix) is
  # not needed here.
  { time "$here/$script" "$deps_dir" >/dev/null 2>&4; } 4>&2 2>"$times_file" || status=$?
  read -r real user sys <"$times_file"
  rm -f "$times_file"
  [ "$status" -eq 0 ] || { echo "build-deps: $name failed" >&2; exit "$status"; }
  timings+=("$(printf '%-22s %8.1f s wall %8.1f s cpu' "$name" "$real" "$(awk "BEGIN{print $user+$sys}")")")
}

started=$SECONDS
part "openssl" build-openssl.sh
# qpdf builds zlib and libjpeg first, spdlog builds fmt first (each reused when already built).
part "zlib, libjpeg, qpdf" build-qpdf.sh
part "fmt, spdlog" build-spdlog.sh
part "googletest" build-googletest.sh
# Qt's base module: cold, about 20 minutes of a two-core machine; warm, a look at its stamp.
part "qt" build-qt.sh
cmake -DDEPS_DIR="$deps_dir" -P "$repo/cmake/windows/stage-host-headers.cmake" >&2

echo "== dependency times =="
printf '%s\n' "${timings[@]}"
echo "dependencies ready in $((SECONDS - started)) s"
