# Sourced by the build-<library>.sh scripts that cross-build a Debian source package for Windows
# into the dependency cache. Each install is DEPS_DIR/<package>-<Debian version>, with a stamp
# file holding what it was built from: the Debian version, the hash of the build script and of
# this file, the compiler, and the stamps of the libraries it was built against. A later run whose
# script, compiler and libraries are the same reuses the newest matching install without reading
# any index or fetching anything; QUORVEL_DEPS_REFRESH=1 reads Debian's Sources index again and
# builds the version it names when that one is not in the cache yet.
#
# Builds of one package take turns (DEPS_DIR/.<package>.lock, held until the script ends): the
# cache is shared by every clone on the machine, and a second build started meanwhile finds the
# first one's install instead of removing it half made.
#
# A build script sets `package` and `deps_dir`, appends lines to `cache_key` for what it is built
# against, then calls cache_reuse (prints the prefix and exits when a matching install exists),
# cache_unpack (fetches, unpacks and patches; sets version, debian_version, src and prefix), does
# its build into "$prefix", and ends with cache_finish FILE... (the files that must be there).

cache_stamp_name=.quorvel-built
cache_triple=x86_64-w64-mingw32
cache_key="script $(cat "$0" "${BASH_SOURCE[0]}" | sha256sum | cut -d' ' -f1)
compiler $($cache_triple-g++-posix --version | head -n 1)"

exec 8>"$deps_dir/.$package.lock"
flock 8

# The key lines of an install: its stamp without the first line (the version).
cache_key_of() { tail -n +2 "$1/$cache_stamp_name"; }

cache_reuse() {
  local stamp dir newest=
  [ "${QUORVEL_DEPS_REFRESH:-0}" = 1 ] && return 0
  while read -r stamp; do
    dir=$(dirname "$stamp")
    [ "$(cache_key_of "$dir")" = "$cache_key" ] && newest=$dir
  done < <(find -H "$deps_dir" -mindepth 2 -maxdepth 2 -path "$deps_dir/$package-*/$cache_stamp_name" \
    2>/dev/null | sort -V)
  if [ -n "$newest" ]; then
    echo "$package: using the cached build in $newest" >&2
    echo "$newest"
    exit 0
  fi
}

cache_unpack() {
  local tarball debian_tarball series patch_name level patch_count=0
  read -r version debian_version tarball debian_tarball < <(
    "$(dirname "${BASH_SOURCE[0]}")/fetch-debian-source.sh" "$deps_dir/fetch" "$package")
  [ -n "${tarball:-}" ] || { echo "$package: nothing fetched" >&2; exit 1; }
  prefix=$deps_dir/$package-$debian_version
  if [ -f "$prefix/$cache_stamp_name" ] && [ "$(cache_key_of "$prefix")" = "$cache_key" ]; then
    echo "$package: $debian_version is already built in $prefix" >&2
    echo "$prefix"
    exit 0
  fi
  build_root=$deps_dir/build
  src=$build_root/$package-$debian_version
  log=$build_root/$package-$debian_version.log
  rm -rf "$src" "$prefix" "$log"
  mkdir -p "$src"
  echo "$package: unpacking $(basename "$tarball")" >&2
  tar -xf "$tarball" -C "$src" --strip-components=1
  # Debian's patches, in the order of their series (quilt's format: one patch a line, an optional
  # -pN after it).
  if [ "$debian_tarball" != - ]; then
    tar -xf "$debian_tarball" -C "$src"
    series=$src/debian/patches/series
    if [ -f "$series" ]; then
      while read -r patch_name level _; do
        [ -z "$patch_name" ] || [[ $patch_name == \#* ]] && continue
        patch -d "$src" -s -N --no-backup-if-mismatch "${level:--p1}" \
          <"$src/debian/patches/$patch_name" >&2 ||
          { echo "$package: Debian's patch $patch_name does not apply" >&2; exit 1; }
        patch_count=$((patch_count + 1))
      done <"$series"
    fi
    echo "$package: $debian_version, upstream $version with Debian's $patch_count patches" >&2
  else
    echo "$package: upstream $version without Debian's patches" >&2
  fi
  cache_start=$(date +%s)
}

# cache_run COMMAND...: runs the build's commands with their output in the log; on failure shows
# its end.
cache_run() {
  "$@" >>"$log" 2>&1 || {
    echo "$package: build failed; last lines of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  }
}

cache_finish() {
  local f
  for f in "$@"; do
    [ -f "$prefix/$f" ] || { echo "$package: $prefix/$f missing after install" >&2; exit 1; }
  done
  printf '%s\n%s\n' "$debian_version" "$cache_key" >"$prefix/$cache_stamp_name"
  rm -rf "$src"
  echo "$package: $debian_version built and installed in $prefix in $(($(date +%s) - cache_start)) s" >&2
  echo "$prefix"
}
