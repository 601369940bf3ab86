#!/usr/bin/env bash
# The start at login (--background) with a saved certificate: the password prompt still comes
# up; typed correctly, the window stays hidden; cancelled, the window opens on its configuration
# tab so the user can see why no certificate is active.
set -uo pipefail

binary=$1
make_certificate=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_x11.sh"

require_tools Xvfb xdotool xdpyinfo

make_work_dir
password='senha-de-teste'
"$make_certificate" "$work" "$password" "Fulana de Tal" || fail "could not make the test certificate"
port=$(free_port) || fail "no free port"
write_agent_config "$work/home" "$port" "https://app.example" "$work/certificado.p12"
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
start_xvfb 1024x768 || fail "Xvfb did not start"

visible_main_window() { xdotool search --onlyvisible --name '^quorvel$' 2>/dev/null | head -1; }

stop_agent() {
  kill -TERM "$AGENT_PID"
  wait "$AGENT_PID"; local status=$?
  AGENT_PID=""
  [ "$status" -eq 0 ] || fail "exit status $status"
}

for answer in type cancel; do
  HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" QT_QPA_PLATFORM=xcb "$binary" --background 2> "$work/agent.log" &
  AGENT_PID=$!
  prompt=$(wait_window "quorvel — Senha do certificado") || fail "$answer: no password prompt"
  [ -z "$(visible_main_window)" ] || fail "$answer: the window opened with the prompt"
  focus_window "$prompt"
  if [ "$answer" = type ]; then
    xdotool type --delay 40 "$password"
    xdotool key Return
    wait_log "$work/agent.log" "config.certificate_loaded_at_startup type=a1" || fail "the certificate was not opened"
    wait_log "$work/agent.log" "quorvel.ready" || fail "not ready"
    sleep 1
    [ -z "$(visible_main_window)" ] || fail "the window opened although the certificate was opened"
  else
    xdotool key Escape
    wait_log "$work/agent.log" "quorvel.ready" || fail "not ready"
    wait_window quorvel 10 >/dev/null || fail "a cancelled prompt must open the window"
  fi
  stop_agent
done
echo "ok: --background asks for the password; the window opens only when the certificate stays closed"
