#!/usr/bin/env bash
# Debian's own Node.js for this release (18 on Debian 12), beside whatever node the machine has:
# its packages are fetched with `apt-get download` and unpacked with `dpkg -x` into a private
# folder, so the machine's node stays as it is. The tests run on it a second time in CI, because
# a newer node hides what Debian's lacks (globals, command-line options).
#
# Usage: debian-node.sh [FOLDER]   (default: ~/.cache/quorvel/debian-node)
# Prints one line on standard output: the path of a `node` that runs Debian's Node.js. Everything
# else goes to standard error. A second run reuses what the first unpacked.
#
# Debian's node reads a few of its built-in modules (acorn, cjs-module-lexer, undici) from fixed
# paths under /usr/share/nodejs, so the packages holding them are installed with apt when missing;
# they hold only those files and do not touch the machine's node.
set -euo pipefail

folder=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvel/debian-node}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)
wrapper=$folder/node

. /etc/os-release
codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

shared_builtins=(node-acorn node-cjs-module-lexer node-undici)
missing=()
for p in "${shared_builtins[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -ne 0 ]; then
  echo "debian-node: installing ${missing[*]} (Debian's node loads them from /usr/share/nodejs)" >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
fi

if [ -x "$wrapper" ] && "$wrapper" --version >/dev/null 2>&1; then
  echo "debian-node: $("$wrapper" --version) already unpacked in $folder" >&2
  echo "$wrapper"
  exit 0
fi

# The version of the release's own archive (its security suite's when there is one): the
# candidate may be another vendor's node installed on the machine, which apt cannot download.
version=
for suite in "$codename-security" "$codename"; do
  version=$(apt-cache madison nodejs | awk -F' [|] ' -v suite=" $suite/" \
    'index($3, suite) { print $2; exit }')
  [ -n "$version" ] && break
done
if [ -z "$version" ]; then
  echo "debian-node: apt knows no nodejs package of $codename; is its archive in the apt sources?" >&2
  exit 1
fi

# nodejs, the libnode it needs at the same version, and those of libnode's libraries that the
# machine lacks (a node from elsewhere is often linked statically).
libnode=$(apt-cache depends "nodejs=$version" | awk '$1 == "Depends:" && $2 ~ /^libnode/ { print $2; exit }')
[ -n "$libnode" ] || { echo "debian-node: nodejs $version names no libnode" >&2; exit 1; }
downloads=("nodejs=$version" "$libnode=$version")
for dependency in $(apt-cache depends "$libnode=$version" |
  awk '$1 == "Depends:" && $2 ~ /^lib/ { print $2 }'); do
  dpkg-query -W -f='${Status}' "$dependency" 2>/dev/null | grep -q 'install ok installed' ||
    downloads+=("$dependency")
done

debs=$folder/debs
rm -rf "$debs" "$folder/root" "$wrapper"
mkdir -p "$debs"
echo "debian-node: fetching ${downloads[*]}" >&2
(cd "$debs" && apt-get -o APT::Sandbox::User=root -qq download "${downloads[@]}" >&2)
for deb in "$debs"/*.deb; do
  dpkg -x "$deb" "$folder/root"
done

libnode_file=$(find "$folder/root/usr/lib" -name 'libnode.so.*' -print -quit)
[ -n "$libnode_file" ] || { echo "debian-node: no libnode.so in the unpacked $libnode" >&2; exit 1; }
cat > "$wrapper" <<WRAPPER
#!/bin/sh
# Debian's Node.js $version, unpacked by scripts/debian-node.sh.
LD_LIBRARY_PATH="$(dirname "$libnode_file")\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}" \\
  exec "$folder/root/usr/bin/node" "\$@"
WRAPPER
chmod +x "$wrapper"
if ! "$wrapper" --version >/dev/null; then
  echo "debian-node: the unpacked node does not start" >&2
  exit 1
fi
echo "debian-node: $("$wrapper" --version) unpacked in $folder" >&2
echo "$wrapper"
