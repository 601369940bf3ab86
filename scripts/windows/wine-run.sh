#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix, quietly and without any prompt or window.
# CMake uses it as CMAKE_CROSSCOMPILING_EMULATOR (see cmake/toolchains/x86_64-w64-mingw32.cmake),
# so CTest and gtest_discover_tests run the test executables through it.
#
# Usage: wine-run.sh WINEPREFIX PROGRAM.exe [ARGUMENTS...]
# The program's exit status is passed through.
#
# The prefix is made on first use (wineboot --init). Then the prefix's Wine server is kept running
# (QUORVEL_WINE_PERSIST seconds after the last program ends, 600 by default; stop it sooner with
# `WINEPREFIX=<prefix> wineserver -k`), together with Wine's own background processes
# (services.exe, explorer.exe, ...). That matters twice:
#  - a program start costs about 0.3 s with them running, against 2.5 s or more from cold;
#  - the background processes inherit the standard output and error of the program that made
#    Wine start them, and outlive it. CMake's execute_process and CTest read a test's output until
#    the pipe closes, so a test that started them would seem to hang until its timeout. Here they
#    are always started by a program whose output goes to /dev/null.
set -euo pipefail

prefix=${1:?usage: wine-run.sh WINEPREFIX PROGRAM [ARGUMENTS...]}
shift

export WINEPREFIX=$prefix
export WINEARCH=win64
# No Wine diagnostics on the test output (and no "wine32 is missing" hint from Debian's wrapper).
export WINEDEBUG=${WINEDEBUG:--all}
# Leave out the .NET (mscoree) and HTML (mshtml) engines: no Mono or Gecko install offer.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Console programs only: without a display Wine runs headless, and nothing can pop up.
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")"
# Everything started under the lock gets the lock's descriptor closed (9>&-): the Wine server and
# the background processes outlive this script and would otherwise hold the lock for good.
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    wine wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
    # wineboot returns before the registry is written out; wait for the server to finish.
    wineserver --wait </dev/null >/dev/null 2>&1 9>&- || true
    if [ ! -f "$prefix/system.reg" ]; then
      echo "wine-run: could not create the Wine prefix $prefix" >&2
      exit 1
    fi
    # No visual theme (see scripts/windows/wine-prefix-settings.sh).
    "$(dirname "$0")/wine-prefix-settings.sh" </dev/null >/dev/null 2>&1 9>&- || true
  fi
  # Exit status 0: no server was running for this prefix and a persistent one has just started;
  # 2: one is already running.
  if wineserver -p"${QUORVEL_WINE_PERSIST:-600}" </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix.lock"

exec wine "$@"
