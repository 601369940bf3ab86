#!/usr/bin/env bash
# What a person can trust in the confirmation dialog, with the real binary on a virtual display:
# keys typed as if meant for another window ("s", then Return) refuse instead of approving; a
# request whose page goes away closes its dialog and signs nothing; and an agent that finds its
# port held by another program says "Parado" instead of pretending to serve.
set -uo pipefail

binary=$1
make_certificate=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_x11.sh"

require_tools Xvfb xdotool python3 base64

make_work_dir
title="quorvel — Confirmar assinatura"

start_ready_agent "$binary" "$make_certificate" 'senha'
printf 'Contrato.\n' > "$work/contrato.txt"

# 1. "s" then Return, typed while the dialog has the focus: the answer is "Não".
post_sign "$port" "$origin" "teclas.txt" "$work/contrato.txt" "$work/answer1"
dialog=$(wait_window "$title") || fail "no confirmation dialog"
focus_window "$dialog"
sleep 1.2  # long enough for "Sim" to count: only the keys decide
xdotool key s
sleep 0.3
xdotool key Return
wait_window_gone "$dialog" || fail "Return did not answer the dialog"
for _ in $(seq 100); do [ -e "$work/answer1" ] && break; sleep 0.1; done
head -1 "$work/answer1" | grep -q ' 403 ' || fail "s + Return must refuse: $(cat "$work/answer1")"
[ "$(tail -1 "$work/answer1" | json_string error)" = "SIGNATURE_DECLINED" ] \
  || fail "wrong error: $(cat "$work/answer1")"
wait_log "$work/agent.log" "confirm.prompt_answered authorized=False" 5 || fail "the refusal was not logged"

# 2. The page goes away while its dialog is open: the dialog closes by itself, nothing is signed.
body="{\"document_bytes\": \"$(base64 -w0 "$work/contrato.txt")\", \"document_name\": \"abandonado.txt\"}"
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect"
printf 'POST /sign HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nOrigin: %s\r\nContent-Type: application/json\r\nContent-Length: %s\r\n\r\n%s' \
  "$port" "$origin" "$(printf %s "$body" | wc -c)" "$body" >&3
dialog=$(wait_window "$title") || fail "no dialog for the request about to be abandoned"
exec 3>&-  # the tab is closed
wait_window_gone "$dialog" 5 || fail "the dialog stayed open after its page went away"
wait_log "$work/agent.log" "sign.abandoned request_id=" 5 || fail "no sign.abandoned line"
! grep -q -F "sign.success document=abandonado.txt" "$work/agent.log" || fail "an abandoned request was signed"

kill -TERM "$AGENT_PID"
for _ in $(seq 50); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$AGENT_PID" 2>/dev/null && fail "still running 5 s after SIGTERM"

# 3. Another program holds the port: the agent says so once, and never claims to serve.
taken=$(free_port) || fail "no free port"
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
open(sys.argv[2], "w").close()
time.sleep(120)
' "$taken" "$work/holder.ready" &
holder=$!
trap 'kill $holder 2>/dev/null; cleanup_agent_x11; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -e "$work/holder.ready" ] && break; sleep 0.1; done
mkdir -p "$work/home2/.config/quorvel"
printf '[server]\nhost = "127.0.0.1"\nport = %s\n' "$taken" > "$work/home2/.config/quorvel/config.toml"
start_agent "$binary" "$work/home2" "$work/agent2.log"
notice=$(wait_window "quorvel — Serviço parado") || { cat "$work/agent2.log"; fail "no message about the stopped service"; }
wait_log "$work/agent2.log" "server.not_listening reason=porta $taken em uso por outro programa" 5 \
  || { cat "$work/agent2.log"; fail "the reason was not logged"; }
! grep -q -F "quorvel HTTP server started" "$work/agent2.log" || fail "the agent claims to listen"
focus_window "$notice"
xdotool key Return
wait_window_gone "$notice" || fail "the message did not close"
kill "$holder" 2>/dev/null
echo "ok: s + Return refused, an abandoned request closed its dialog unsigned, a taken port reported as stopped"
