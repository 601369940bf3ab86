#!/usr/bin/env bash
# Windows cross-build and tests under Wine:
#   1. installs the missing Debian packages (scripts/install-deps.sh --windows);
#   2. builds the dependencies once into a cache kept between runs (scripts/windows/build-deps.sh):
#      a static OpenSSL from the upstream tarball that Debian's source indexes name, static zlib,
#      libjpeg, qpdf, fmt and spdlog and Qt's base module from Debian's source packages (with
#      Debian's patches), GoogleTest from /usr/src/googletest, and CMake packages for Debian's
#      header-only libraries;
#   3. prepares a Wine prefix inside the build tree;
#   4. configures, builds and runs (ctest -L windows) the Windows smoke project tests/windows/smoke
#      with cmake/toolchains/x86_64-w64-mingw32.cmake;
#   5. configures and builds the whole project for Windows (the agent with its window, Qt's DLLs
#      cross-built from Debian's qt6-base source, every library with its tests, the fake PKCS#11
#      module as a DLL) and runs its `windows` tier under Wine, the GUI tests on Qt's offscreen
#      platform; the envelopes those tests write are verified afterwards on this
#      machine with certtool and openssl cms (tests/windows/verify-envelopes.sh), the PDFs they sign
#      with pdfsig, mutool and qpdf --check (tests/windows/verify-pdfs.sh);
#   6. builds the installer (scripts/package-windows.sh) and tests it under Wine: installed,
#      updated and removed (tests/windows/installer_test.sh), and the installed agent signing
#      through its dialog on a virtual display (tests/windows/agent_e2e_test.sh).
# Every step is timed; the times are printed at the end.
#
# Environment:
#   QUORVEL_WINDOWS_BUILD_DIR   build tree (default: build-windows)
#   QUORVEL_WINDOWS_DEPS_DIR    dependency cache, shared by every clone on the machine (default:
#                               ${XDG_CACHE_HOME:-~/.cache}/quorvel/windows-deps)
#   QUORVEL_WINDOWS_TEST_MODE   PRE_TEST (default), POST_BUILD or EXECUTABLE: see the smoke project
#   QUORVEL_OPENSSL_REFRESH=1   read Debian's source index again and build a newer OpenSSL if any
#   QUORVEL_DEPS_REFRESH=1      the same for zlib, libjpeg and qpdf
# Arguments are passed to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

build_dir=${QUORVEL_WINDOWS_BUILD_DIR:-build-windows}
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
deps_dir=${QUORVEL_WINDOWS_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel/windows-deps}
mkdir -p "$deps_dir"
deps_dir=$(cd "$deps_dir" && pwd)
smoke_dir=$build_dir/smoke
main_dir=$build_dir/main
wine_prefix=$build_dir/wineprefix
test_mode=${QUORVEL_WINDOWS_TEST_MODE:-PRE_TEST}
jobs=${QUORVEL_BUILD_JOBS:-$(nproc)}

# step NAME COMMAND...: runs and times COMMAND (wall clock, and the CPU time of it and its
# children: on this shared two-core machine the wall clock depends on the others' load).
timings=()
step() {
  local name=$1
  shift
  local times_file real user sys
  times_file=$(mktemp)
  echo "== $name =="
  local TIMEFORMAT='%R %U %S'
  { time "$@" 2>&4; } 4>&2 2>"$times_file"
  read -r real user sys <"$times_file"
  rm -f "$times_file"
  timings+=("$(printf '%-26s %8.1f s wall %8.1f s cpu' "$name" "$real" "$(awk "BEGIN{print $user+$sys}")")")
}
print_timings() {
  echo "== times =="
  printf '%s\n' "${timings[@]}"
}

step "install packages" ./scripts/install-deps.sh --windows

# ccache hits from another clone of the repository too (CI builds in a fresh clone): paths
# relative to the clone, and the build folder left out of the hash of -g compilations (at the
# price of that folder's name in the debug information).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# Every library, each timed on its own (Qt's base module, cold, is most of it: about 20 minutes of
# a two-core machine; warm, a look at its stamp).
step "dependencies" scripts/windows/build-deps.sh "$deps_dir"
openssl_prefix=$(scripts/windows/build-openssl.sh "$deps_dir" 2>/dev/null)

# wine-run.sh keeps a Wine server running for the prefix; it is ours, stop it when done.
export WINEPREFIX=$wine_prefix
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

make_prefix() {
  if [ -f "$wine_prefix/system.reg" ]; then
    echo "Wine prefix $wine_prefix already made"
  fi
  scripts/windows/wine-run.sh "$wine_prefix" cmd /c exit 0
}
step "wine prefix" make_prefix
# The first program after the Wine server stopped also starts the server and Wine's background
# processes; later ones find them running.
stop_wine
wineserver -w >/dev/null 2>&1 || true
step "wine start, server down" scripts/windows/wine-run.sh "$wine_prefix" cmd /c exit 0
step "wine start, server up" scripts/windows/wine-run.sh "$wine_prefix" cmd /c exit 0

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Optimised, with line tables only: a failure under Wine still names files and lines, and the
# cross-build takes far less time than with full debug information.
build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
step "configure smoke" cmake -S tests/windows/smoke -B "$smoke_dir" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DQUORVEL_WINDOWS_DEPS_DIR="$deps_dir" -DQUORVEL_WINEPREFIX="$wine_prefix" \
  -DOPENSSL_ROOT_DIR="$openssl_prefix" -DQUORVEL_WINDOWS_TEST_MODE="$test_mode" \
  "${build_type[@]}" "${launcher[@]}"
step "build smoke" nice -n 10 cmake --build "$smoke_dir" -j"$jobs"

# Average start of a small mingw-w64 program (it exits at once with a usage message).
program_starts() {
  local n=10 start end
  start=$(date +%s%N)
  for _ in $(seq "$n"); do
    scripts/windows/wine-run.sh "$wine_prefix" "$smoke_dir/bin/smoke_tcp_peer.exe" >/dev/null 2>&1 || true
  done
  end=$(date +%s%N)
  echo "one program start under Wine: $(((end - start) / n / 1000000)) ms (mean of $n)"
}
step "10 program starts" program_starts
# In PRE_TEST mode ctest reads the test lists from the executables (under Wine) when it starts.
step "ctest -N (test discovery)" ctest --test-dir "$smoke_dir" -N -L windows

status=0
run_tests() { ctest --test-dir "$smoke_dir" -L windows --output-on-failure --timeout 300 -j2 "$@" || status=$?; }
step "ctest -L windows (smoke)" run_tests "$@"

step "configure agent" cmake -S . -B "$main_dir" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/x86_64-w64-mingw32.cmake" \
  -DQUORVEL_WINDOWS_DEPS_DIR="$deps_dir" -DQUORVEL_WINEPREFIX="$wine_prefix" \
  -DOPENSSL_ROOT_DIR="$openssl_prefix" -DQUORVEL_BUILD_GUI=ON -DQUORVEL_BUILD_BENCH=OFF \
  -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_WERROR=ON "${build_type[@]}" "${launcher[@]}"
step "build agent" nice -n 10 cmake --build "$main_dir" -j"$jobs"
envelope_dir=$main_dir/tests/crypto/envelopes
pdf_dir=$main_dir/tests/windows/pdfs
run_main_tests() {
  rm -rf "$envelope_dir" "$pdf_dir"
  mkdir -p "$envelope_dir" "$pdf_dir"
  ctest --test-dir "$main_dir" -L windows --output-on-failure --timeout 300 -j2 "$@" || status=$?
}
step "ctest -L windows (agent)" run_main_tests "$@"
# The envelopes the crypto tests verified under Wine, verified again here by GnuTLS and OpenSSL.
verify_envelopes() { tests/windows/verify-envelopes.sh "$envelope_dir" || status=$?; }
step "envelopes: certtool, openssl" verify_envelopes
# The PDFs signed under Wine, verified here by pdfsig, mutool and qpdf --check.
verify_pdfs() { tests/windows/verify-pdfs.sh "$pdf_dir" || status=$?; }
step "pdfs: pdfsig, mutool, qpdf" verify_pdfs
# The installer, made from the build just tested, then used as a person and an administrator
# would under Wine: installed, updated over a running agent and removed (installer_test.sh), and
# the installed agent started, asked /health and /sign by a program of the same user, approved in
# its dialog with a click, and removed again (agent_e2e_test.sh).
setup_exe=
make_installer() { setup_exe=$(QUORVEL_WINDOWS_BUILD_DIR="$build_dir" scripts/package-windows.sh); }
step "installer (makensis)" make_installer
installer_test() { tests/windows/installer_test.sh "$build_dir/stage" "$setup_exe" || status=$?; }
step "installer test" installer_test
agent_e2e_test() {
  tests/windows/agent_e2e_test.sh "$setup_exe" "$main_dir/tests/windows/windows_http_client.exe" ||
    status=$?
}
step "installed agent, end to end" agent_e2e_test
print_timings
exit "$status"
