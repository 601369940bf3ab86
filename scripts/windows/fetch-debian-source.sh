#!/usr/bin/env bash
# Fetches the source of a Debian package for this release (the security suite's version when there
# is one): the upstream tarball and, where the package has one, Debian's own .debian.tar.* with its
# patches, each checked against the Sources index (size and SHA-256).
#
# Usage: fetch-debian-source.sh WORK_DIR PACKAGE [--upstream-only]
# --upstream-only: the Debian tarball is neither fetched nor printed ("-" in its place).
# Prints one line on standard output:
#   "<upstream version> <Debian version> <path of the upstream tarball> <path of the Debian tarball or ->"
# Everything else goes to standard error.
#
# The machine's apt configuration is left alone: apt gets a sources list, a lists folder, a cache
# folder (its package caches) and an archives folder of its own under WORK_DIR/apt through -o
# options, so a fetch never touches what an apt-get install running meanwhile reads or locks.
# Several fetches may run at once (test scripts, a build of each library): they take turns on
# WORK_DIR/apt.lock.
#
# `apt-get source --download-only` fetches the files (and checks them), but the Debian packaging
# files (.dsc, .debian.tar.xz) may not be served, and then apt exits non-zero. So each file's name,
# size and SHA-256 are taken from the index with --print-uris, and the files are checked here
# whatever apt's exit status was. A package whose Debian tarball cannot be had is built from the
# upstream tarball alone, and this says so.
set -euo pipefail

work_dir=${1:?usage: fetch-debian-source.sh WORK_DIR PACKAGE}
package=${2:?usage: fetch-debian-source.sh WORK_DIR PACKAGE [--upstream-only]}
upstream_only=0
case "${3:-}" in
  "") ;;
  --upstream-only) upstream_only=1 ;;
  *) echo "usage: fetch-debian-source.sh WORK_DIR PACKAGE [--upstream-only]" >&2; exit 2 ;;
esac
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
  echo "$package: no apt source of this machine serves $codename main; set QUORVEL_DEBIAN_MIRROR" \
    "to a Debian mirror's URI" >&2
  exit 1
fi
security_mirror=${QUORVEL_DEBIAN_SECURITY_MIRROR:-$(apt_mirror "$codename-security" | head -n 1)}

apt_dir=$work_dir/apt
src_dir=$work_dir/src
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache" "$apt_dir/archives/partial" "$src_dir"
exec 9>"$work_dir/apt.lock"
flock 9

echo "$package: Debian mirror $mirror${security_mirror:+, security updates from $security_mirror}" >&2
echo "deb-src [signed-by=$keyring] $mirror $codename main" > "$apt_dir/sources.list"
if [ -n "$security_mirror" ]; then
  echo "deb-src [signed-by=$keyring] $security_mirror $codename-security main" >> "$apt_dir/sources.list"
else
  echo "$package: no apt source of this machine serves $codename-security; the release's own" \
    "version is used (QUORVEL_DEBIAN_SECURITY_MIRROR names one)" >&2
fi

apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::Archives=$apt_dir/archives"
  -o Dir::Etc::Preferences=/dev/null
  -o Dir::Etc::PreferencesParts=/dev/null
  -o APT::Sandbox::User=root
)

echo "$package: reading the ${codename} source indexes" >&2
apt-get "${apt_opts[@]}" -qq update >&2

# verified LINE: the file the index line names is in src_dir with that size and SHA-256.
entry_name() { awk '{ print $2 }' <<<"$1"; }
verified() {
  local name size hash
  read -r _ name size hash <<<"$1"
  [[ $hash == SHA256:* ]] || return 1
  [ -f "$src_dir/$name" ] &&
    [ "$(stat -c %s "$src_dir/$name")" = "$size" ] &&
    echo "${hash#SHA256:}  $src_dir/$name" | sha256sum --quiet -c - >/dev/null 2>&1
}

# fetch WHICH STRICT: fetches and checks the source apt names by WHICH (a package, or package/suite)
# and prints the result line; fails when the upstream tarball cannot be had, and with STRICT=1 also
# when the Debian tarball the index lists cannot.
fetch() {
  local which=$1 strict=$2 uris orig_line debian_line dsc_line line name hash upstream_name upstream_version
  local debian_version missing debian_tarball wanted
  # In an empty folder --print-uris lists every file of the source package with its size and
  # hash: 'URI' NAME SIZE SHA256:HEX
  uris=$(cd "$apt_dir" && apt-get "${apt_opts[@]}" -qq source --print-uris "$which" 2>/dev/null) || true
  orig_line=$(printf '%s\n' "$uris" |
    awk -v p="$package" '$2 ~ ("^" p "_[^_-]+\\.orig\\.tar\\.(gz|xz|bz2)$") { print; exit }')
  debian_line=$(printf '%s\n' "$uris" |
    awk -v p="$package" '$2 ~ ("^" p "_[^_]+\\.debian\\.tar\\.(gz|xz|bz2)$") { print; exit }')
  dsc_line=$(printf '%s\n' "$uris" | awk -v p="$package" '$2 ~ ("^" p "_[^_]+\\.dsc$") { print; exit }')
  [ "$upstream_only" = 1 ] && debian_line=
  if [ -z "$orig_line" ]; then
    echo "$package: no upstream tarball for $which in the Sources index" >&2
    printf '%s\n' "$uris" >&2
    return 1
  fi
  for line in "$orig_line" ${debian_line:+"$debian_line"}; do
    read -r _ name _ hash <<<"$line"
    if [[ $hash != SHA256:* ]]; then
      echo "$package: the index gives no SHA-256 for $name ($hash)" >&2
      return 1
    fi
  done

  upstream_name=$(entry_name "$orig_line")
  upstream_version=${upstream_name#"${package}_"}
  upstream_version=${upstream_version%.orig.tar.*}
  debian_version=$upstream_version
  if [ -n "$dsc_line" ]; then
    debian_version=$(entry_name "$dsc_line")
    debian_version=${debian_version#"${package}_"}
    debian_version=${debian_version%.dsc}
  fi

  wanted=("$orig_line")
  [ -n "$debian_line" ] && wanted+=("$debian_line")
  missing=0
  for line in "${wanted[@]}"; do verified "$line" || missing=1; done
  if [ "$missing" = 1 ]; then
    echo "$package: fetching the source of $debian_version; apt may report files as not found," \
      "only the tarballs are used" >&2
    rm -rf "$src_dir/.fetch-$package"
    mkdir -p "$src_dir/.fetch-$package"
    # Exit status ignored on purpose: see the note at the top.
    (cd "$src_dir/.fetch-$package" &&
      apt-get "${apt_opts[@]}" -qq source --download-only "$which" >&2 2>&1) || true
    for line in "${wanted[@]}"; do
      name=$(entry_name "$line")
      if [ -f "$src_dir/.fetch-$package/$name" ]; then
        mv -f "$src_dir/.fetch-$package/$name" "$src_dir/$name"
      fi
    done
    rm -rf "$src_dir/.fetch-$package"
  fi

  if ! verified "$orig_line"; then
    echo "$package: $upstream_name is missing or does not match the index" >&2
    rm -f "$src_dir/$upstream_name"
    return 1
  fi
  echo "$package: $upstream_name matches the index" >&2
  debian_tarball=-
  if [ -n "$debian_line" ]; then
    if verified "$debian_line"; then
      debian_tarball=$src_dir/$(entry_name "$debian_line")
      echo "$package: $(entry_name "$debian_line") matches the index" >&2
    else
      rm -f "$src_dir/$(entry_name "$debian_line")"
      if [ "$strict" = 1 ]; then
        echo "$package: $(entry_name "$debian_line") could not be had" >&2
        return 1
      fi
      echo "$package: WARNING: $(entry_name "$debian_line") could not be had; the upstream source" \
        "is used without Debian's patches" >&2
    fi
  fi
  echo "$upstream_version $debian_version $src_dir/$upstream_name $debian_tarball"
}

# The candidate (the security suite's version when there is one); when a mirror lists a security
# update but does not serve its files, the release's own version; failing both, the candidate's
# upstream tarball alone. Each step down is said loudly.
if ! fetch "$package" 1; then
  echo "$package: WARNING: the candidate source could not be fetched whole; trying $codename's" \
    "own version" >&2
  if ! fetch "$package/$codename" 1; then
    fetch "$package" 0
  fi
fi
