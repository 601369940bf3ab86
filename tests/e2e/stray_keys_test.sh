#!/usr/bin/env bash
# Keys never approve a signature by accident, with the real binary on a virtual display: the
# confirmation dialog appears without taking the keyboard from the window the person is typing
# in; once it is activated, Tab Tab Tab Space and Shift+Tab Space typed quickly a second after it
# appeared do not approve, because every key starts the second of "Sim" again; the keyboard still
# works for a person who waits, and a click on "Sim" after a look approves.
set -uo pipefail

binary=$1
make_certificate=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_x11.sh"

require_tools Xvfb xdotool xmessage base64

make_work_dir
title="quorvel — Confirmar assinatura"
other_pid=""
trap '[ -z "$other_pid" ] || kill "$other_pid" 2>/dev/null; cleanup_agent_x11; rm -rf "$work"' EXIT

start_ready_agent "$binary" "$make_certificate" 'senha'
# A document that can be viewed: "Visualizar documento" is on the way from "Não" to "Sim".
printf '%%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%%%EOF\n' \
  > "$work/contrato.pdf"

# still_open DIALOG ANSWER_FILE WHAT: the dialog is still shown and the page has no answer.
still_open() {
  sleep 0.5
  xdotool search --onlyvisible --name "." 2>/dev/null | grep -qx "$1" || fail "$3 answered the dialog"
  [ ! -e "$2" ] || fail "$3 answered the request: $(cat "$2")"
}

# approved ANSWER_FILE WHAT
approved() {
  for _ in $(seq 100); do [ -e "$1" ] && break; sleep 0.1; done
  head -1 "$1" 2>/dev/null | grep -q ' 200 ' || fail "$2 did not approve: $(cat "$1" 2>/dev/null)"
}

# 1. The person types in another program's window when the dialog appears: the keys stay there.
xmessage -title "outro programa" "outro programa" &
other_pid=$!
other=$(wait_window "outro programa") || fail "the other window did not appear"
focus_window "$other"
post_sign "$port" "$origin" "contrato.pdf" "$work/contrato.pdf" "$work/answer1"
dialog=$(wait_window "$title") || fail "no confirmation dialog"
sleep 0.5
[ "$(xdotool getwindowfocus)" = "$other" ] || fail "the dialog took the keyboard when it appeared"
sleep 1
xdotool key --delay 40 Tab Tab Tab space
still_open "$dialog" "$work/answer1" "keys typed in another window"

# 2. Activated and quiet for more than a second, then Tab Tab Tab Space typed quickly.
focus_window "$dialog"
sleep 1.2
xdotool key --delay 40 Tab Tab Tab space
still_open "$dialog" "$work/answer1" "Tab Tab Tab Space"
# The keys did reach "Sim": a person who waits a second can approve from the keyboard.
sleep 1.2
xdotool key space
wait_window_gone "$dialog" || fail "Space on Sim a second later did not answer"
approved "$work/answer1" "Space on Sim a second after the last key"

# 3. Shift+Tab Space typed quickly; then a click on "Sim" after a look.
post_sign "$port" "$origin" "contrato.pdf" "$work/contrato.pdf" "$work/answer2"
dialog=$(wait_window "$title") || fail "no second confirmation dialog"
focus_window "$dialog"
sleep 1.2
xdotool key --delay 40 shift+Tab space
still_open "$dialog" "$work/answer2" "Shift+Tab Space"
sleep 1.2
# "Sim" is the second button from the right on the dialog's last row: its centre is this far
# from the window's bottom-right corner with the default style and font.
read -r width height < <(xdotool getwindowgeometry --shell "$dialog" | awk -F= '/^WIDTH/{w=$2} /^HEIGHT/{h=$2} END{print w, h}')
xdotool mousemove --window "$dialog" $((width - 138)) $((height - 23)) click 1
wait_window_gone "$dialog" || fail "the click on Sim did not answer"
approved "$work/answer2" "a click on Sim"
[ "$(grep -c -F "confirm.prompt_answered authorized=True" "$work/agent.log")" -eq 2 ] \
  || fail "two approvals expected in the log"
echo "ok: the dialog left the keyboard alone, quick keys never approved, a wait or a click did"
