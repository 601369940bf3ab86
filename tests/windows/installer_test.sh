#!/usr/bin/env bash
# The Windows installer under Wine, used as a person or an administrator would, in a Wine prefix
# of its own:
#   1. SETUP_EXE /S: the installed files are STAGE's (every file, same bytes), the Start-menu
#      shortcut, the start with the session and the "Installed apps" entry;
#   2. an older build (the stand-in agent, a file less, a file more, version 0.0.1) installed with
#      /D= in another folder: the first folder is emptied, the new one holds exactly its files;
#   3. SETUP_EXE /S, then the installed uninstaller, while that older agent runs and refuses to
#      quit: both stop with an error and change nothing;
#   4. SETUP_EXE /S while it runs and quits when asked: it is closed, the update lands in the
#      folder of the installed version, exactly STAGE's files;
#   5. the silent uninstall, run in place (/S _?=<folder>): the files, the shortcut, the start
#      with the session and the entry gone.
# %APPDATA%\quorvel, with a configuration the test put there first, keeps its bytes throughout.
#
# Usage: tests/windows/installer_test.sh STAGE SETUP_EXE
#   STAGE      the install tree SETUP_EXE was made from (scripts/package-windows.sh)
#   SETUP_EXE  dist/quorvel-<version>-setup.exe
# Needs wine (64-bit), x86_64-w64-mingw32-g++-posix, makensis and python3. Exits non-zero when
# any check fails; stops only the processes it started (and the Wine server of its own prefix).
set -euo pipefail

if [ $# -ne 2 ] || [ ! -d "$1" ] || [ ! -f "$2" ]; then
  echo "usage: $0 STAGE SETUP_EXE" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/../.." && pwd)
stage=$(cd "$1" && pwd)
setup=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
if [[ $(basename "$setup") =~ ^quorvel-([0-9]+\.[0-9]+\.[0-9]+)-setup\.exe$ ]]; then
  version=${BASH_REMATCH[1]}
else
  echo "installer_test.sh: $setup is not named quorvel-<version>-setup.exe" >&2
  exit 2
fi
old_version=0.0.1
[ "$version" != "$old_version" ] || old_version=0.0.2

work=$(mktemp -d)
export WINEPREFIX=$work/prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No .NET or HTML engine offers, and no Linux menu entries made from the Start-menu shortcut.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

agents=()
cleanup() {
  local pid
  for pid in "${agents[@]}"; do
    kill -9 "$pid" 2>/dev/null || true
  done
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
checks=0
pass() {
  checks=$((checks + 1))
  echo "  ok: $*"
}
fail() {
  checks=$((checks + 1))
  failures=$((failures + 1))
  echo "  FAILED: $*"
}
# check DESCRIPTION COMMAND...: passes when COMMAND succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# check_equal DESCRIPTION ACTUAL EXPECTED
check_equal() {
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1: got '$2', expected '$3'"; fi
}
fatal() {
  echo "installer_test.sh: $*" >&2
  exit 1
}

echo "== prefix, stand-in agent, older installer =="
"$repo/scripts/windows/wine-run.sh" "$WINEPREFIX" cmd /c exit 0 >/dev/null
windows_folder() { wine cmd /c echo "%$1%" </dev/null | tr -d '\r'; }
local_appdata=$(windows_folder LOCALAPPDATA)
appdata=$(windows_folder APPDATA)
[[ $local_appdata == C:\\* && $appdata == C:\\* ]] || fatal "no profile folders in the prefix"
unix_path() { winepath -u "$1" 2>/dev/null; }
default_dir="$local_appdata\\Programs\\quorvel"
# /D= and _?= take the rest of the command line unquoted, and Wine quotes an argument with a
# space: the second folder has none, but a name outside ASCII.
custom_dir="$local_appdata\\Aplicações\\quorvel"
[[ $default_dir != *" "* ]] || fatal "the profile folder $local_appdata holds a space"
shortcut=$(unix_path "$appdata\\Microsoft\\Windows\\Start Menu\\Programs")/quorvel.lnk
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\quorvel'

# The older build: the stand-in agent instead of STAGE's, one of STAGE's files left out, a file
# STAGE does not have.
standin=$work/standin
mkdir -p "$standin"
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -municode -static \
  -DSTANDIN_VERSION="\"$old_version\"" -o "$standin/quorvel-$old_version.exe" \
  "$repo/tests/windows/installer_standin_agent.cpp"
old_stage=$work/stage-$old_version
cp -a "$stage" "$old_stage"
cp "$standin/quorvel-$old_version.exe" "$old_stage/bin/quorvel.exe"
left_out=$(cd "$stage" && find . -type f ! -path ./bin/quorvel.exe | LC_ALL=C sort | head -n 1)
[ -n "$left_out" ] || fatal "$stage holds no file besides bin/quorvel.exe"
left_out=${left_out#./}
rm "$old_stage/$left_out"
mkdir -p "$old_stage/share/quorvel"
echo "only in $old_version" >"$old_stage/share/quorvel/only-in-$old_version.txt"
cmp -s "$stage/bin/quorvel.exe" "$old_stage/bin/quorvel.exe" && fatal "the two agents are the same bytes"
old_setup=$(QUORVEL_VERSION=$old_version QUORVEL_DIST_DIR=$work/dist \
  "$repo/scripts/package-windows.sh" "$old_stage" 2>"$work/package.log" | tail -n 1) ||
  { cat "$work/package.log" >&2; fatal "the older installer was not built"; }
echo "  $setup (version $version) and $(basename "$old_setup") from $left_out-less $old_stage"

# The user's configuration, which nothing may touch.
config_dir=$(unix_path "$appdata\\quorvel")
mkdir -p "$config_dir"
printf 'porta = 65432\r\n# feito pelo teste do instalador\r\n' >"$config_dir/config.toml"
cp "$config_dir/config.toml" "$work/config.toml.expected"

# install SETUP [ARGUMENTS...]: runs the installer; its exit status in $status.
install() {
  local program=$1
  shift
  status=0
  wine "$program" "$@" </dev/null >/dev/null 2>&1 || status=$?
}

# same_tree STAGE FOLDER: FOLDER holds exactly STAGE's files and folders, same bytes, and the
# uninstaller; differences are printed.
same_tree() {
  local expected=$1 folder=$2 ok=0 file
  [ -d "$folder" ] || { echo "    no folder $folder"; return 1; }
  if ! diff <(cd "$expected" && find . -mindepth 1 | LC_ALL=C sort) \
    <(cd "$folder" && find . -mindepth 1 ! -path ./uninstall.exe | LC_ALL=C sort) | sed 's/^/    /'; then
    ok=1
  fi
  while IFS= read -r -d '' file; do
    if [ -f "$folder/$file" ] && ! cmp -s "$expected/$file" "$folder/$file"; then
      echo "    different bytes: $file"
      ok=1
    fi
  done < <(cd "$expected" && find . -type f -print0)
  [ -f "$folder/uninstall.exe" ] || { echo "    no uninstall.exe"; ok=1; }
  return "$ok"
}

# registry_values KEY: "name<TAB>value" lines of KEY's own values (a DWORD as 0x<hex>); fails
# when KEY is missing. Read through `reg export`, whose UTF-16 file keeps the names outside ASCII
# that the console output of `reg query` loses.
registry_values() {
  local file
  file=$(mktemp -p "$work" XXXXXX.reg)
  wine reg export "$1" "$(winepath -w "$file" 2>/dev/null)" /y </dev/null >/dev/null 2>&1 || return 1
  python3 - "$file" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-16").read()
# The first section is KEY itself; its subkeys follow in sections of their own.
sections = re.split(r"^\[.*\]$", text, flags=re.M)
unescape = lambda s: re.sub(r"\\(.)", r"\1", s)
for line in (sections[1] if len(sections) > 1 else "").splitlines():
    match = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
    if not match:
        continue
    name, value = unescape(match.group(1)), match.group(2)
    if value.startswith('"'):
        value = unescape(value[1:-1])
    elif value.startswith("dword:"):
        value = hex(int(value[6:], 16))
    print(f"{name}\t{value}")
EOF
}
# value_of NAME: the value NAME in registry_values' lines on the input; fails when it is not there.
value_of() { awk -F'\t' -v name="$1" '$1 == name { print $2; found = 1 } END { exit !found }'; }
registry_value() { registry_values "$1" | value_of "$2"; }

# shortcut_target LNK: the local path and the arguments of a shell link, and its working folder.
shortcut_target() {
  python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
flags = struct.unpack_from("<I", data, 0x14)[0]
pos = 0x4C
if flags & 0x01:  # a target ID list
    pos += 2 + struct.unpack_from("<H", data, pos)[0]
target = ""
if flags & 0x02:  # link information: the local base path
    size, _, _, _, base = struct.unpack_from("<5I", data, pos)
    target = data[pos + base:data.index(b"\0", pos + base)].decode("cp1252")
    pos += size
strings = {}
for bit, name in ((0x04, "name"), (0x08, "relative"), (0x10, "folder"), (0x20, "arguments"), (0x40, "icon")):
    if flags & bit:
        count = struct.unpack_from("<H", data, pos)[0]
        width = 2 if flags & 0x80 else 1
        strings[name] = data[pos + 2:pos + 2 + count * width].decode(
            "utf-16-le" if width == 2 else "cp1252").rstrip("\0")
        pos += 2 + count * width
print(f"{target}|{strings.get('arguments', '')}|{strings.get('folder', '')}")
EOF
}

# installed_as DIR VERSION STAGE: the checks of an installation of STAGE in DIR.
installed_as() {
  local dir=$1 expected_version=$2 expected_stage=$3 unix_dir bytes size
  unix_dir=$(unix_path "$dir")
  check "files in $dir are exactly those of $(basename "$expected_stage")" same_tree "$expected_stage" "$unix_dir"
  if [ -f "$shortcut" ]; then
    check_equal "Start-menu shortcut (target|arguments|folder)" "$(shortcut_target "$shortcut")" \
      "$dir\\bin\\quorvel.exe||$dir\\bin"
  else
    fail "no Start-menu shortcut $shortcut"
  fi
  check_equal "start with the session" "$(registry_value "$run_key" quorvel)" \
    "\"$dir\\bin\\quorvel.exe\" --background"
  bytes=$(cd "$expected_stage" && find . -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  size=$(printf '0x%x' $(((bytes + 1023) / 1024)))
  local name expected values
  values=$(registry_values "$uninstall_key") || fail "no key $uninstall_key"
  while IFS='|' read -r name expected; do
    check_equal "Installed apps: $name" "$(value_of "$name" <<<"$values" || echo '<missing>')" "$expected"
  done <<EOF
DisplayName|quorvel
DisplayVersion|$expected_version
Publisher|quorvel developers
DisplayIcon|$dir\\bin\\quorvel.exe,0
InstallLocation|$dir
UninstallString|"$dir\\uninstall.exe"
QuietUninstallString|"$dir\\uninstall.exe" /S
NoModify|0x1
NoRepair|0x1
EstimatedSize|$size
EOF
}

config_kept() { check "%APPDATA%\\quorvel\\config.toml kept" cmp -s "$work/config.toml.expected" "$config_dir/config.toml"; }

# start_agent NAME [VARIABLE=VALUE...]: starts the installed agent with --background and waits
# until it holds its single-instance objects; its PID in $agent.
start_agent() {
  local ready=$work/ready-$1 unix_dir
  shift
  unix_dir=$(unix_path "$(registry_value "$uninstall_key" InstallLocation)")
  env "$@" QUORVEL_STANDIN_READY="$(winepath -w "$ready" 2>/dev/null)" \
    wine "$unix_dir/bin/quorvel.exe" --background </dev/null >/dev/null 2>&1 &
  agent=$!
  agents+=("$agent")
  for _ in $(seq 300); do
    [ -f "$ready" ] && return 0
    kill -0 "$agent" 2>/dev/null || fatal "the agent ended at its start"
    sleep 0.1
  done
  fatal "the agent did not start in 30 s"
}
# ended PID: the process has ended (within 10 s) with status 0.
ended() {
  for _ in $(seq 100); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      return
    fi
    sleep 0.1
  done
  return 1
}

echo "== 1. $(basename "$setup") /S =="
install "$setup" /S
check_equal "installer exit status" "$status" 0
installed_as "$default_dir" "$version" "$stage"
config_kept

echo "== 2. $(basename "$old_setup") /S /D=$custom_dir =="
install "$old_setup" /S "/D=$custom_dir"
check_equal "installer exit status" "$status" 0
check "the first folder $default_dir is gone" test ! -e "$(unix_path "$default_dir")"
installed_as "$custom_dir" "$old_version" "$old_stage"
config_kept

echo "== 3. $(basename "$setup") /S, then uninstall.exe /S, while the agent runs and does not quit =="
start_agent stubborn QUORVEL_STANDIN_IGNORE_QUIT=1
stubborn=$agent
# The --quit the installer and the uninstaller run gives up after a second instead of ten.
export QUORVEL_STANDIN_QUIT_WAIT_MS=1000
install "$setup" /S
check_equal "installer exit status (agent still open)" "$status" 2
install "$(unix_path "$custom_dir")/uninstall.exe" /S "_?=$custom_dir"
check_equal "uninstaller exit status (agent still open)" "$status" 2
unset QUORVEL_STANDIN_QUIT_WAIT_MS
check "the agent that did not quit still runs" kill -0 "$stubborn"
installed_as "$custom_dir" "$old_version" "$old_stage"
kill -9 "$stubborn"
wait "$stubborn" 2>/dev/null || true

echo "== 4. $(basename "$setup") /S while the agent runs =="
start_agent running
install "$setup" /S
check_equal "installer exit status" "$status" 0
check "the running agent was closed (exit status 0)" ended "$agent"
installed_as "$custom_dir" "$version" "$stage"
check "the file $old_version alone had is gone" \
  test ! -e "$(unix_path "$custom_dir")/share/quorvel/only-in-$old_version.txt"
config_kept

echo "== 5. uninstall.exe /S _?=$custom_dir =="
unix_dir=$(unix_path "$custom_dir")
install "$unix_dir/uninstall.exe" /S "_?=$custom_dir"
check_equal "uninstaller exit status" "$status" 0
check_equal "what is left in the folder (the uninstaller run in place)" \
  "$(cd "$unix_dir" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')" "./uninstall.exe "
rm -f "$unix_dir/uninstall.exe"
rmdir "$unix_dir" 2>/dev/null || true
check "Start-menu shortcut removed" test ! -e "$shortcut"
no_value() { ! registry_value "$1" "$2" >/dev/null; }
no_key() { ! registry_values "$1" >/dev/null; }
check "start with the session removed" no_value "$run_key" quorvel
check "Installed apps entry removed" no_key "$uninstall_key"
config_kept

echo "== $checks checks, $failures failed =="
[ "$failures" -eq 0 ]
