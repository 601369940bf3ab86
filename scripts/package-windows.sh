#!/usr/bin/env bash
# Builds the Windows installer dist/quorvel-<version>-setup.exe with NSIS
# (packaging/windows/quorvel.nsi) from an install tree of the Windows build.
#
# Usage: scripts/package-windows.sh [STAGE]
#   STAGE  an install tree (bin/quorvel.exe, its DLLs, share/quorvel/...). Without it, the Windows
#          build's `main` tree is installed with `cmake --install` into a fresh
#          <build tree>/stage first.
# Environment:
#   QUORVEL_WINDOWS_BUILD_DIR  Windows build tree of scripts/test-windows.sh (build-windows)
#   QUORVEL_VERSION            version to package (project(VERSION) of CMakeLists.txt)
#   QUORVEL_DIST_DIR           where the installer is written (dist)
# Prints the path of the installer on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

fail() {
  echo "package-windows.sh: $*" >&2
  exit 1
}

command -v makensis >/dev/null ||
  fail "makensis is missing (scripts/install-deps.sh --windows installs nsis)"

if [ $# -gt 1 ]; then
  echo "usage: $0 [STAGE]" >&2
  exit 2
fi
if [ $# -eq 1 ]; then
  [ -d "$1" ] || fail "$1 is not a folder"
  stage=$(cd "$1" && pwd)
else
  build_dir=${QUORVEL_WINDOWS_BUILD_DIR:-build-windows}
  [ -f "$build_dir/main/cmake_install.cmake" ] ||
    fail "no Windows build in $build_dir/main (scripts/test-windows.sh makes it)"
  stage=$(cd "$build_dir" && pwd)/stage
  rm -rf "$stage"
  # Stripped: the build keeps line tables for backtraces under Wine, which a person has no use for.
  cmake --install "$build_dir/main" --prefix "$stage" --strip >/dev/null
fi
[ -f "$stage/bin/quorvel.exe" ] || fail "$stage/bin/quorvel.exe is missing"
[ ! -e "$stage/uninstall.exe" ] || fail "$stage/uninstall.exe would be overwritten by the uninstaller"

version=${QUORVEL_VERSION:-$(sed -nE 's/^project\(quorvel VERSION ([^ )]+).*/\1/p' CMakeLists.txt)}
# The file version resource holds four numbers; the installer adds the fourth.
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "version '$version' is not major.minor.patch"

dist=${QUORVEL_DIST_DIR:-dist}
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
setup=$dist/quorvel-$version-setup.exe

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The uninstaller's list: every file of the tree, then its folders deepest first (RMDir removes
# only an empty folder, so nothing the tree did not bring is lost). NSIS reads "$" as the start
# of a variable: written "$$" in names.
nsis_path() {
  local relative=${1#./}
  relative=${relative//\$/\$\$}
  printf '%s' "\$INSTDIR\\${relative//\//\\}"
}
list=$work/uninstall-files.nsh
{
  while IFS= read -r -d '' file; do
    [[ $file != *$'\n'* ]] || fail "a file name in $stage holds a line break"
    printf 'Delete "%s"\n' "$(nsis_path "$file")"
  done < <(cd "$stage" && find . -mindepth 1 \( -type f -o -type l \) -print0 | LC_ALL=C sort -z)
  while IFS= read -r -d '' folder; do
    printf 'RMDir "%s"\n' "$(nsis_path "$folder")"
  done < <(cd "$stage" && find . -mindepth 1 -type d -print0 | LC_ALL=C sort -rz)
} >"$list"

# Whole kilobytes of the files, as "Installed apps" shows the size.
bytes=$(cd "$stage" && find . -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
size_kb=$(((bytes + 1023) / 1024))

started=$SECONDS
rm -f "$setup"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" -DFILE_LIST="$list" \
  -DSIZE_KB="$size_kb" -DOUTFILE="$setup" "$repo/packaging/windows/quorvel.nsi" >&2
[ -f "$setup" ] || fail "makensis wrote no $setup"
echo "time: installer $((SECONDS - started)) s" >&2
echo "$setup"
