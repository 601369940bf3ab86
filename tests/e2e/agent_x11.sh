# Helpers for driving the real agent on a virtual X display (sourced by the end-to-end tests and
# by scripts/screenshots.sh). Every process started here is remembered by its id and stopped by
# cleanup_agent_x11.

XVFB_PID=""
AGENT_PID=""

# xdotool reads window titles through the locale's character set: in the C locale (a root shell
# on a fresh system sets none) "quorvel — ..." never matches. C.UTF-8 is always there.
if [ "$(locale charmap 2>/dev/null)" != "UTF-8" ]; then
  export LC_ALL=C.UTF-8
fi

# require_tools TOOL...: skips the test (exit status 77) when one of them is not installed.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
  done
}

# make_work_dir: a scratch folder in $work; at exit the agent and Xvfb are stopped and it is removed.
make_work_dir() {
  work=$(mktemp -d)
  trap 'cleanup_agent_x11; rm -rf "$work"' EXIT
}

# fail MESSAGE: ends the test, showing the agent's log.
fail() {
  echo "FAIL: $*"
  echo "--- agent log ---"
  cat "$work/agent.log" 2>/dev/null
  exit 1
}

# A display number with no X server, its socket or lock.
free_display() {
  local n
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      echo "$n"
      return 0
    fi
  done
  return 1
}

# A TCP port on 127.0.0.1 that nothing answers on.
source "$(dirname "${BASH_SOURCE[0]}")/../support/free_port.sh"

# start_xvfb WIDTHxHEIGHT: starts Xvfb and exports DISPLAY once the server answers X requests
# (its socket file alone appears before it is ready). Tries another display number when the
# server dies at start, for example because another one took the number meanwhile.
start_xvfb() {
  local size=${1:-1280x1024} n attempt
  for attempt in 1 2 3; do
    n=$(free_display) || return 1
    # -noreset: the server must not reset when its first client (the readiness probe below)
    # disconnects, or the agent may connect in the middle of the reset and fail.
    Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 200); do
      # The answer must come from our server, not from one that is still going away.
      if xdpyinfo -display ":$n" >/dev/null 2>&1 && kill -0 "$XVFB_PID" 2>/dev/null; then
        # A Brazilian keyboard has "ç" on a key of its own; without it xdotool would remap a
        # spare key for every such character, which a busy agent may read with the old map.
        setxkbmap -display ":$n" -layout br 2>/dev/null || true
        export DISPLAY=":$n"
        return 0
      fi
      kill -0 "$XVFB_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$XVFB_PID" 2>/dev/null
    wait "$XVFB_PID" 2>/dev/null
    XVFB_PID=""
  done
  return 1
}

# write_agent_config HOME PORT ORIGIN PFX_PATH [MORE_ORIGINS...], shared with tests/app.
source "$(dirname "${BASH_SOURCE[0]}")/../support/write_config.sh"

# start_agent BINARY HOME LOGFILE
start_agent() {
  HOME="$2" XDG_DATA_HOME="$2/.local/share" QT_QPA_PLATFORM=xcb "$1" 2> "$3" &
  AGENT_PID=$!
}

# wait_window TITLE [SECONDS]: prints the id of the visible window whose name is exactly TITLE.
wait_window() {
  local title=$1 limit=${2:-20} wid
  for _ in $(seq $((limit * 10))); do
    wid=$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -1)
    if [ -n "$wid" ]; then
      echo "$wid"
      return 0
    fi
    [ -z "$AGENT_PID" ] || kill -0 "$AGENT_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Keyboard focus into the window; there is no window manager, so it is set directly.
focus_window() {
  # --sync waits until the X server reports the focus change; the pause lets a busy agent
  # process it before the first keystroke arrives.
  timeout 5 xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1" 2>/dev/null
  sleep 0.5
}

# type_into_prompt TITLE TEXT: waits for the one-line prompt titled TITLE (a password or PIN asked
# at start-up), types TEXT into it and presses Return.
type_into_prompt() {
  local prompt
  prompt=$(wait_window "$1") || fail "no prompt titled $1"
  focus_window "$prompt"
  xdotool type --delay 60 "$2"
  xdotool key Return
}

# start_ready_agent BINARY MAKE_CERTIFICATE PASSWORD: a test certificate of "Fulana de Tal" opened
# with PASSWORD, the agent on a free port allowing https://app.example on a new virtual display,
# its start-up prompt answered; returns once it serves. Sets `port` and `origin`.
start_ready_agent() {
  "$2" "$work" "$3" "Fulana de Tal" || fail "could not make the test certificate"
  port=$(free_port) || fail "no free port"
  origin="https://app.example"
  write_agent_config "$work/home" "$port" "$origin" "$work/certificado.p12"
  start_xvfb 1280x1024 || fail "Xvfb did not start"
  start_agent "$1" "$work/home" "$work/agent.log"
  type_into_prompt "quorvel — Senha do certificado" "$3"
  wait_log "$work/agent.log" "quorvel.ready http://127.0.0.1:$port" || fail "the agent did not get ready"
}

# answer_confirmation approve|decline [SECONDS [TITLE]]: answers the signature confirmation dialog
# (or the question titled TITLE, answered the same way) as a person does once it is shown (waiting
# up to SECONDS for it, 20 by default), then waits until it has gone. The one place that knows how that dialog is answered.
#   approve: "Sim" has no shortcut and counts only a second after the dialog gained the focus
#            and a second after the last key pressed in it, so the person waits, moves to it
#            (Shift+Tab from "Não", the button that has the focus), waits again and presses it
#            with the space bar.
#   decline: Return, which always answers "Não".
answer_confirmation() {
  local title=${3:-"quorvel — Confirmar assinatura"} dialog
  case $1 in
    approve | decline) ;;
    *) echo "answer_confirmation: approve or decline, not '$1'" >&2; return 2 ;;
  esac
  dialog=$(wait_window "$title" "${2:-20}") || return 1
  focus_window "$dialog"
  # A person reads the dialog first; "Sim" can be pressed a second after the focus arrived.
  sleep 1.2
  if [ "$1" = approve ]; then
    xdotool key shift+Tab
    sleep 1.2
    xdotool key space
  else
    xdotool key Return
  fi
  wait_window_gone "$dialog"
}

# wait_window_gone WINDOW_ID [SECONDS]: waits until that window is no longer visible.
wait_window_gone() {
  for _ in $(seq $((${2:-5} * 10))); do
    xdotool search --onlyvisible --name "." 2>/dev/null | grep -qx "$1" || return 0
    sleep 0.1
  done
  return 1
}

# wait_log FILE TEXT [SECONDS]
wait_log() {
  for _ in $(seq $((${3:-20} * 10))); do
    grep -q -F -- "$2" "$1" && return 0
    sleep 0.1
  done
  return 1
}

# post_sign PORT ORIGIN NAME DOCUMENT_FILE ANSWER_FILE: POST /sign, in the background; the
# answer (status line, headers, body) goes to ANSWER_FILE once the agent has replied.
post_sign() {
  local port=$1 origin=$2 name=$3 document=$4 answer=$5 body
  body="{\"document_bytes\": \"$(base64 -w0 "$document")\", \"document_name\": \"$name\"}"
  (
    exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
    printf 'POST /sign HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nOrigin: %s\r\nContent-Type: application/json\r\nContent-Length: %s\r\n\r\n%s' \
      "$port" "$origin" "$(printf %s "$body" | wc -c)" "$body" >&3
    cat <&3 > "$answer.part"
    mv "$answer.part" "$answer"
  ) &
}

# post_sign_body PORT ORIGIN BODY_FILE ANSWER: the same with a whole JSON body from a file (its
# byte count is the Content-Length, whatever characters it holds).
post_sign_body() {
  local port=$1 origin=$2 body=$3 answer=$4
  (
    exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
    printf 'POST /sign HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nOrigin: %s\r\nContent-Type: application/json\r\nContent-Length: %s\r\n\r\n' \
      "$port" "$origin" "$(wc -c < "$body")" >&3
    cat "$body" >&3
    cat <&3 > "$answer.part"
    mv "$answer.part" "$answer"
  ) &
}

# The value of a JSON string member of a one-line JSON object.
json_string() {
  grep -o "\"$1\": *\"[^\"]*\"" | head -1 | sed -e 's/^[^:]*: *"//' -e 's/"$//'
}

cleanup_agent_x11() {
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID" 2>/dev/null
    for _ in $(seq 30); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$AGENT_PID" 2>/dev/null || true
  fi
  if [ -n "$XVFB_PID" ]; then
    kill -TERM "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
  fi
  return 0
}
