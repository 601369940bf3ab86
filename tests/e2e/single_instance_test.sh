#!/usr/bin/env bash
# One agent per user session, with the real binary on a virtual display: started at login
# (--background) it shows no window; a later start makes it show its window and ends with status
# 0 without touching the HTTP port; an agent killed with SIGKILL leaves its socket behind, and
# the next start takes it over.
set -uo pipefail

binary=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_x11.sh"

require_tools Xvfb xdotool xdpyinfo

make_work_dir
home="$work/home"
port=$(free_port) || fail "no free port"
mkdir -p "$home/.config/quorvel"
printf '[server]\nhost = "127.0.0.1"\nport = %s\n' "$port" > "$home/.config/quorvel/config.toml"
# The user's private runtime folder, where the agent's socket goes.
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
start_xvfb 1024x768 || fail "Xvfb did not start"

visible_main_window() { xdotool search --onlyvisible --name '^quorvel$' 2>/dev/null | head -1; }

# later_start LOG: a start from the menu while the agent runs; prints its exit status.
later_start() {
  HOME="$home" XDG_DATA_HOME="$home/.local/share" QT_QPA_PLATFORM=xcb timeout 20 "$binary" 2> "$1"
  echo $?
}

start_agent_in_background() {
  HOME="$home" XDG_DATA_HOME="$home/.local/share" QT_QPA_PLATFORM=xcb "$binary" --background 2> "$work/agent.log" &
  AGENT_PID=$!
  wait_log "$work/agent.log" "quorvel.ready http://127.0.0.1:$port" || fail "the agent did not get ready"
}

start_agent_in_background
grep -q -F "quorvel HTTP server started http://127.0.0.1:$port" "$work/agent.log" || fail "not serving"
sleep 1
[ -z "$(visible_main_window)" ] || fail "--background showed the window"
socket=$(ls "$XDG_RUNTIME_DIR"/quorvel-*.sock 2>/dev/null | head -1)
[ -S "$socket" ] || fail "no socket in the runtime folder: $(ls -la "$XDG_RUNTIME_DIR")"
[ $((8#$(stat -c %a "$socket") & 8#077)) -eq 0 ] || fail "the socket is open to others: $(stat -c %A "$socket")"

status=$(later_start "$work/second.log")
[ "$status" -eq 0 ] || fail "the later start ended with $status: $(cat "$work/second.log")"
grep -q -F "app.already_running shown=True" "$work/second.log" || fail "no hand-over: $(cat "$work/second.log")"
! grep -q -F "HTTP server" "$work/second.log" || fail "the later start touched the port: $(cat "$work/second.log")"
wait_log "$work/agent.log" "app.show_requested" 5 || fail "the running agent was not asked"
wait_window quorvel 10 >/dev/null || fail "the running agent's window did not appear"
kill -0 "$AGENT_PID" 2>/dev/null || fail "the running agent ended"

# Killed without a chance to clean up, the agent leaves its socket file; the next start is not
# turned away by it.
kill -KILL "$AGENT_PID"
wait "$AGENT_PID" 2>/dev/null
AGENT_PID=""
[ -S "$socket" ] || fail "expected the killed agent's socket to stay"
start_agent_in_background
! grep -q -F "app.already_running" "$work/agent.log" || fail "a dead agent's socket turned the start away"
status=$(later_start "$work/third.log")
[ "$status" -eq 0 ] || fail "the later start ended with $status: $(cat "$work/third.log")"
grep -q -F "app.already_running shown=True" "$work/third.log" || fail "no hand-over after the take-over"
wait_window quorvel 10 >/dev/null || fail "the window did not appear after the take-over"

kill -TERM "$AGENT_PID"
for _ in $(seq 50); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
wait "$AGENT_PID"; status=$?
AGENT_PID=""
[ "$status" -eq 0 ] || fail "exit status $status"
[ ! -e "$socket" ] || fail "the socket outlived the agent"
echo "ok: --background shows no window; a later start shows the running agent's window and ends with 0 before the port; a stale socket is taken over"
