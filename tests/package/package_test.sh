#!/usr/bin/env bash
# The Debian package as a user gets it: built by scripts/package.sh, installed with apt-get,
# /usr/bin/quorvel --background started off-screen and asked for /health, its desktop, autostart
# and metainfo files checked by their validators and the package by lintian, then purged, after
# which nothing of it may be left (a user's own ~/.config/quorvel stays).
# It installs a package system-wide: it runs as root with apt-get, and skips (status 77) elsewhere.
#   package_test.sh [SOURCE_DIR]   QUORVEL_DEB=path skips the build and tests that package
set -uo pipefail

source_dir=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the package test installs quorvel system-wide and needs root"
for tool in apt-get dpkg dpkg-deb curl desktop-file-validate appstreamcli lintian; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
if dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q 'installed'; then
  skip "quorvel is installed on this machine already; the test would replace and purge it"
fi

work=$(mktemp -d)
pid=""
installed=0  # 1 while the package this test installed is on the machine
cleanup() {
  [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null
  # A failed run does not leave its package behind (the next run would skip).
  [ "$installed" -eq 0 ] ||
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quorvel > /dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ ! -s "$work/agent.log" ] || { echo "--- agent log ---"; cat "$work/agent.log"; }; exit 1; }
timings=()
timed() {
  local name=$1 started=$SECONDS
  shift
  "$@" || return 1
  timings+=("$(printf '%-22s %4d s' "$name" $((SECONDS - started)))")
}

# 1. Build.
deb=${QUORVEL_DEB:-}
if [ -z "$deb" ]; then
  timed "package build" bash -c "'$source_dir/scripts/package.sh' > '$work/package.log' 2>&1" \
    || { tail -40 "$work/package.log"; fail "scripts/package.sh failed"; }
  deb=$source_dir/$(sed -n 's/^package: //p' "$work/package.log")
fi
[ -f "$deb" ] || fail "no package at $deb"
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(basename "$deb")" = "quorvel_${version}_${arch}.deb" ] || fail "unexpected file name $(basename "$deb")"
grep -q "project(quorvel VERSION $version " "$source_dir/CMakeLists.txt" || fail "version $version is not the project's"
echo "== dpkg -c $(basename "$deb")"
dpkg -c "$deb"
echo "== Depends: $(dpkg-deb -f "$deb" Depends)"

# 2. lintian: errors fail the test, the rest is shown.
echo "== lintian"
timed "lintian" bash -c "lintian --fail-on error --display-info '$deb' > '$work/lintian.log' 2>&1"
lintian_status=$?
cat "$work/lintian.log"
[ "$lintian_status" -eq 0 ] || fail "lintian found errors"

# 3. Install as a user does (a failed install may leave the package half there: purged too).
installed=1
timed "install" bash -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq '$deb' > '$work/apt.log' 2>&1" \
  || { cat "$work/apt.log"; fail "apt-get install failed"; }
dpkg -L quorvel | sort > "$work/files"
expected=(
  /usr/bin/quorvel
  /usr/share/quorvel/assets/icon.png
  /usr/lib/quorvel/drivers/linux
  /usr/share/applications/quorvel.desktop
  /etc/xdg/autostart/quorvel.desktop
  /usr/share/doc/quorvel/copyright
  /usr/share/doc/quorvel/changelog.gz
  /usr/share/man/man1/quorvel.1.gz
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/quorvel.png")
done
for path in "${expected[@]}"; do
  grep -qx -- "$path" "$work/files" || fail "the package does not install $path"
  [ -e "$path" ] || fail "$path is missing after the installation"
done
metainfo=$(grep -E '^/usr/share/metainfo/[^/]+\.metainfo\.xml$' "$work/files")
[ -n "$metainfo" ] || fail "no AppStream metainfo"
# Shared objects are architecture-dependent: never under /usr/share.
while read -r path; do
  [ -f "$path" ] && [ "$(head -c 4 "$path" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] &&
    fail "$path is an ELF file under /usr/share"
done < <(grep '^/usr/share/' "$work/files")
grep -q '^Exec=quorvel --background$' /etc/xdg/autostart/quorvel.desktop || fail "the autostart entry does not start --background"
# The last paragraph of the copyright file is the licence: LICENSE, indented, "." for empty lines.
cmp -s "$source_dir/LICENSE" <(tac /usr/share/doc/quorvel/copyright | sed '/^License: MIT$/q' | tac |
  tail -n +2 | sed -e 's/^ //' -e 's/^\.$//') || fail "the copyright file does not carry LICENSE"

# 4. Desktop, autostart and metainfo validators.
for desktop in /usr/share/applications/quorvel.desktop /etc/xdg/autostart/quorvel.desktop; do
  out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate $desktop: $out"
  ! grep -q 'error:' <<< "$out" || fail "desktop-file-validate $desktop: $out"
  [ -z "$out" ] || echo "desktop-file-validate $desktop: $out"
done
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refused $metainfo"

# 5. The installed agent, started as at login, off-screen, with a private HOME.
source "$source_dir/tests/support/free_port.sh"
port=$(free_port) || fail "no free port"
origin="https://app.example"
mkdir -p "$work/home/.config/quorvel"
printf '[server]\nhost = "127.0.0.1"\nport = %s\nallowed_origins = ["%s"]\n\n[logging]\nlevel = "debug"\n' \
  "$port" "$origin" > "$work/home/.config/quorvel/config.toml"
cd "$work"  # nowhere near the source tree
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" QT_QPA_PLATFORM=offscreen /usr/bin/quorvel --background 2> "$work/agent.log" &
pid=$!
health=""
for _ in $(seq 300); do  # up to 30 s: a start on a loaded machine is slow
  health=$(curl -s --max-time 5 -H "Origin: $origin" "http://127.0.0.1:$port/health") && break
  kill -0 "$pid" 2>/dev/null || fail "the installed agent ended before serving"
  sleep 0.1
done
grep -q "\"status\": \"ok\", \"version\": \"$version\"" <<< "$health" || fail "unexpected /health answer: $health"
kill -TERM "$pid"
wait "$pid"; status=$?
pid=""
[ "$status" -eq 0 ] || fail "the installed agent ended with status $status"
# Read once the agent has ended: it writes its ordinary log lines in batches, the last ones at exit.
grep -q -F "app.runtime_dirs assets=/usr/share/quorvel/assets drivers=/usr/lib/quorvel/drivers" "$work/agent.log" \
  || fail "the installed agent does not use its folders under /usr"

# 6. Purge: nothing of the package is left; the user's configuration stays.
timed "purge" bash -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq quorvel > '$work/apt.log' 2>&1" \
  || { cat "$work/apt.log"; fail "apt-get purge failed"; }
installed=0
! dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q 'installed\|config-files' \
  || fail "dpkg still knows quorvel: $(dpkg-query -W -f='${Status}' quorvel)"
left=()
while read -r path; do
  [ "$path" = "/." ] && continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # A folder may stay only when another package owns it too.
    dpkg -S "$path" >/dev/null 2>&1 || left+=("$path")
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done < "$work/files"
[ "${#left[@]}" -eq 0 ] || fail "left behind by the purge: ${left[*]}"
[ -f "$work/home/.config/quorvel/config.toml" ] || fail "the purge removed the user's configuration"

echo "== times"
printf '  %s\n' "${timings[@]}"
echo "ok: $(basename "$deb") built, lintian without errors, installed, /health answered by /usr/bin/quorvel --background, validators passed, purged without leftovers"
