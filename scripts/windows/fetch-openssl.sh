#!/usr/bin/env bash
# Fetches the upstream OpenSSL source tarball that Debian's source packages serve for this release
# (the security suite's version when there is one), checked against the Sources index: see
# fetch-debian-source.sh, which does the work. The build uses the upstream tarball alone.
#
# Usage: fetch-openssl.sh WORK_DIR
# Prints one line on standard output: "<upstream version> <path of the verified tarball>".
# Everything else goes to standard error.
set -euo pipefail

work_dir=${1:?usage: fetch-openssl.sh WORK_DIR}
read -r version _ tarball _ < <("$(dirname "$0")/fetch-debian-source.sh" "$work_dir" openssl --upstream-only)
[ -n "${tarball:-}" ] || exit 1
echo "$version $tarball"
