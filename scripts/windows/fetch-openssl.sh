#!/usr/bin/env bash
# Fetches the upstream OpenSSL source tarball that Debian's source packages serve for this release
# (the security suite's version when there is one), checked against the Sources index.
#
# Usage: fetch-openssl.sh WORK_DIR
# Prints one line on standard output: "<upstream version> <path of the verified tarball>".
# Everything else goes to standard error.
#
# The machine's apt configuration is left alone: apt gets a sources list, a lists folder and an
# archives folder of its own under WORK_DIR/apt through -o options.
#
# `apt-get source --download-only` fetches the .orig tarball (and checks it), but the Debian
# packaging files (.dsc, .debian.tar.xz) may not be served, and then apt exits non-zero. So the
# tarball's name, size and SHA-256 are taken from the index with --print-uris, and the file is
# checked here whatever apt's exit status was.
set -euo pipefail

work_dir=${1:?usage: fetch-openssl.sh WORK_DIR}
mkdir -p "$work_dir"
work_dir=$(cd "$work_dir" && pwd)

. /etc/os-release
codename=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# apt_mirror SUITE: the first URI that the machine's apt sources use for SUITE with the main
# component (deb822 .sources files, then one-line .list files and sources.list); nothing when
# none does.
apt_mirror() {
  local suite=$1 files=()
  shopt -s nullglob
  files=(/etc/apt/sources.list.d/*.sources)
  if [ "${#files[@]}" -ne 0 ]; then
    awk -v suite="$suite" '
      function has(list, word,   n, i, items) {
        n = split(list, items, /[ \t]+/)
        for (i = 1; i <= n; i++) if (items[i] == word) return 1
        return 0
      }
      function flush(   n, u) {
        if (!found && uris != "" && (has(types, "deb") || has(types, "deb-src")) &&
            has(suites, suite) && has(components, "main") && tolower(enabled) != "no") {
          n = split(uris, u, /[ \t]+/)
          print u[1]
          found = 1
        }
        types = uris = suites = components = enabled = ""
      }
      FNR == 1 { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[A-Za-z-]+:/ {
        key = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1)
        gsub(/^[ \t]+|[ \t]+$/, "", value)
        if (key == "types") types = value
        else if (key == "uris") uris = value
        else if (key == "suites") suites = value
        else if (key == "components") components = value
        else if (key == "enabled") enabled = value
      }
      END { flush() }' "${files[@]}" | head -n 1
  fi
  files=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list)
  shopt -u nullglob
  local existing=()
  for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
  if [ "${#existing[@]}" -ne 0 ]; then
    # deb [options] URI SUITE COMPONENT...
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "${existing[@]}" |
      awk -v suite="$suite" '($1 == "deb" || $1 == "deb-src") && $3 == suite {
        for (i = 4; i <= NF; i++) if ($i == "main") { print $2; exit } }'
  fi
}

# The mirrors: QUORVEL_DEBIAN_MIRROR and QUORVEL_DEBIAN_SECURITY_MIRROR when set, else those of
# the machine's own apt sources.
mirror=${QUORVEL_DEBIAN_MIRROR:-$(apt_mirror "$codename" | head -n 1)}
if [ -z "$mirror" ]; then
  echo "openssl: no apt source of this machine serves $codename main; set QUORVEL_DEBIAN_MIRROR" \
    "to a Debian mirror's URI" >&2
  exit 1
fi
security_mirror=${QUORVEL_DEBIAN_SECURITY_MIRROR:-$(apt_mirror "$codename-security" | head -n 1)}
echo "openssl: Debian mirror $mirror${security_mirror:+, security updates from $security_mirror}" >&2

apt_dir=$work_dir/apt
src_dir=$work_dir/src
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$src_dir"
echo "deb-src [signed-by=$keyring] $mirror $codename main" > "$apt_dir/sources.list"
if [ -n "$security_mirror" ]; then
  echo "deb-src [signed-by=$keyring] $security_mirror $codename-security main" >> "$apt_dir/sources.list"
else
  echo "openssl: no apt source of this machine serves $codename-security; the release's own" \
    "version is used (QUORVEL_DEBIAN_SECURITY_MIRROR names one)" >&2
fi

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache::Archives=$apt_dir/archives"
  -o Dir::Etc::Preferences=/dev/null
  -o Dir::Etc::PreferencesParts=/dev/null
  -o APT::Sandbox::User=root
)

echo "openssl: reading the ${codename} source indexes" >&2
apt-get "${apt_opts[@]}" -qq update >&2

# In an empty folder --print-uris lists every file of the candidate source package with its size
# and hash: 'URI' NAME SIZE SHA256:HEX
uris=$(cd "$apt_dir" && apt-get "${apt_opts[@]}" -qq source --print-uris openssl 2>/dev/null)
orig_line=$(printf '%s\n' "$uris" | awk '$2 ~ /^openssl_[^_-]+\.orig\.tar\.(gz|xz)$/ { print; exit }')
if [ -z "$orig_line" ]; then
  echo "openssl: no upstream tarball found in the Sources index" >&2
  printf '%s\n' "$uris" >&2
  exit 1
fi
read -r _ name size hash <<<"$orig_line"
if [[ $hash != SHA256:* ]]; then
  echo "openssl: the index gives no SHA-256 for $name ($hash)" >&2
  exit 1
fi
sha256=${hash#SHA256:}
version=${name#openssl_}
version=${version%.orig.tar.*}

verified() {
  [ -f "$src_dir/$name" ] &&
    [ "$(stat -c %s "$src_dir/$name")" = "$size" ] &&
    echo "$sha256  $src_dir/$name" | sha256sum --quiet -c - >/dev/null 2>&1
}

if verified; then
  echo "openssl: $name already here and verified" >&2
else
  rm -f "$src_dir/$name"
  echo "openssl: fetching $name ($size bytes); apt may report the Debian packaging files as" \
    "not found, only the tarball is used" >&2
  # Exit status ignored on purpose: see the note at the top.
  (cd "$src_dir" && apt-get "${apt_opts[@]}" -qq source --download-only openssl >&2 2>&1) || true
  # Only the tarball is wanted; drop whatever else apt managed to fetch.
  find "$src_dir" -maxdepth 1 -type f ! -name "$name" -delete
  if ! verified; then
    echo "openssl: $name is missing or does not match SHA-256 $sha256 and size $size" >&2
    rm -f "$src_dir/$name"
    exit 1
  fi
  echo "openssl: $name matches the index (SHA-256 $sha256)" >&2
fi

echo "$version $src_dir/$name"
