#!/usr/bin/env bash
# Quitting while a modal dialog is open destroys the main window from inside the dialog's own
# event loop. The agent must neither crash nor hang: first with the start-up password prompt
# open, then with a signature confirmation open.
set -uo pipefail

binary=$1
make_certificate=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_x11.sh"

require_tools Xvfb xdotool base64

make_work_dir

"$make_certificate" "$work" "senha" "Fulano" || fail "could not make the test certificate"
printf 'x' > "$work/doc.txt"
port=$(free_port) || fail "no free port"
origin="https://app.example"
write_agent_config "$work/home" "$port" "$origin" "$work/certificado.p12"
start_xvfb 1024x768 || fail "Xvfb did not start"

# 1. SIGTERM while the start-up prompt is open: a clean exit, and start-up does not go on.
start_agent "$binary" "$work/home" "$work/agent.log"
wait_window "quorvel — Senha do certificado" >/dev/null || fail "no password prompt"
kill -TERM "$AGENT_PID"
for _ in $(seq 50); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$AGENT_PID" 2>/dev/null && fail "still running 5 s after SIGTERM during the prompt"
wait "$AGENT_PID"; status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM during the prompt"
grep -q -F "quorvel.shutdown" "$work/agent.log" || fail "no shutdown line"
! grep -q -F "quorvel.ready" "$work/agent.log" || fail "start-up went on after the quit"

# 2. SIGTERM while a confirmation dialog is open. The waiting request keeps the server thread
# busy until the confirmer gives up, so the process may stay; it must not crash meanwhile.
start_agent "$binary" "$work/home" "$work/agent.log"
type_into_prompt "quorvel — Senha do certificado" "senha"
wait_log "$work/agent.log" "quorvel.ready" || fail "the agent did not get ready"
post_sign "$port" "$origin" "doc.txt" "$work/doc.txt" "$work/answer"
wait_window "quorvel — Confirmar assinatura" >/dev/null || fail "no confirmation dialog"
kill -TERM "$AGENT_PID"
wait_log "$work/agent.log" "quorvel.shutdown" 5 || fail "no shutdown after SIGTERM during the confirmation"
sleep 0.5
if ! kill -0 "$AGENT_PID" 2>/dev/null; then
  wait "$AGENT_PID"; status=$?
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM during the confirmation"
fi
# The quit refuses the request: the window going away answers the dialog with no, or the server,
# stopping, declines what is still open a moment before; the dialog then closes on that answer.
grep -q -F "sign.declined request_id=" "$work/agent.log" \
  || fail "the dialog closed by the quit must count as a refusal"
! grep -q -F "sign.success" "$work/agent.log" || fail "a signature was made while quitting"
grep -q -E "confirm\.prompt_answered authorized=False|confirm\.prompt_closed outcome=declined" \
  "$work/agent.log" || fail "the dialog closed by the quit must count as a refusal"
echo "ok: quitting with the password prompt or a confirmation open ends cleanly"
