#!/usr/bin/env bash
# A person's way through the agent: it starts on a virtual display with a saved PKCS#12 file,
# the password is typed into the start-up prompt, a web page asks /sign, the person answers
# "Sim" in the confirmation dialog, and the returned .p7s is checked by OpenSSL and GnuTLS.
# A second request is refused with "Não" and must come back as SIGNATURE_DECLINED. Both are then
# read back from the history file.
set -uo pipefail

binary=$1
make_certificate=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_x11.sh"

require_tools Xvfb xdotool openssl certtool base64

make_work_dir

password='senha de teste ç'
"$make_certificate" "$work" "$password" "Fulana de Tal" || fail "could not make the test certificate"
printf 'Contrato de teste, assinado de ponta a ponta.\n' > "$work/contrato.txt"

port=$(free_port) || fail "no free port"
origin="https://app.example"
write_agent_config "$work/home" "$port" "$origin" "$work/certificado.p12"
start_xvfb 1280x1024 || fail "Xvfb did not start"
start_agent "$binary" "$work/home" "$work/agent.log"

# The start-up prompt, answered from the keyboard.
type_into_prompt "quorvel — Senha do certificado" "$password"
wait_log "$work/agent.log" "config.certificate_loaded_at_startup type=a1" || fail "the certificate was not opened"
wait_log "$work/agent.log" "quorvel.ready http://127.0.0.1:$port" || fail "the agent did not get ready"

# A signature request, approved in the real dialog.
post_sign "$port" "$origin" "contrato.txt" "$work/contrato.txt" "$work/answer1"
wait_window "quorvel — Confirmar assinatura" >/dev/null || fail "no confirmation dialog"
sleep 0.5
[ ! -e "$work/answer1" ] || fail "the agent answered before the person did"
answer_confirmation approve || fail "the confirmation dialog did not take the approval"
for _ in $(seq 100); do [ -e "$work/answer1" ] && break; sleep 0.1; done
[ -e "$work/answer1" ] || fail "no answer to /sign"
head -1 "$work/answer1" | grep -q ' 200 ' || fail "unexpected answer: $(cat "$work/answer1")"
tail -1 "$work/answer1" | json_string signed_bytes | base64 -d > "$work/contrato.txt.p7s" \
  || fail "no signed_bytes in: $(cat "$work/answer1")"
[ "$(tail -1 "$work/answer1" | json_string signer_name)" = "Fulana de Tal" ] || fail "wrong signer name"

openssl cms -verify -binary -inform DER -in "$work/contrato.txt.p7s" -CAfile "$work/ca.pem" \
  -purpose any -out "$work/openssl-content.txt" 2> "$work/openssl.log" \
  || fail "OpenSSL refused the envelope: $(cat "$work/openssl.log")"
cmp -s "$work/openssl-content.txt" "$work/contrato.txt" || fail "the envelope does not hold the document"
certtool --p7-verify --inder --infile "$work/contrato.txt.p7s" --load-ca-certificate "$work/ca.pem" \
  > "$work/certtool.log" 2>&1 || fail "GnuTLS refused the envelope: $(cat "$work/certtool.log")"
grep -q "Signature status: ok" "$work/certtool.log" || fail "GnuTLS did not report a good signature"

# Information lines reach the log within a tenth of a second, not at once: they are waited for.
for line in "confirm.prompt_scheduled document=contrato.txt" "confirm.prompt_shown document=contrato.txt" \
            "confirm.prompt_answered authorized=True"; do
  wait_log "$work/agent.log" "$line" 5 || fail "missing log line: $line"
done

# A second request, refused.
post_sign "$port" "$origin" "recusado.txt" "$work/contrato.txt" "$work/answer2"
answer_confirmation decline || fail "no second confirmation dialog, or it did not take the refusal"
for _ in $(seq 100); do [ -e "$work/answer2" ] && break; sleep 0.1; done
head -1 "$work/answer2" | grep -q ' 403 ' || fail "a refusal must give 403: $(cat "$work/answer2")"
[ "$(tail -1 "$work/answer2" | json_string error)" = "SIGNATURE_DECLINED" ] || fail "wrong error: $(cat "$work/answer2")"
wait_log "$work/agent.log" "confirm.prompt_answered authorized=False" 5 || fail "the refusal was not logged"

# The password typed at start-up never reaches the log.
! grep -q -F "$password" "$work/agent.log" || fail "the password appears in the log"

kill -TERM "$AGENT_PID"
for _ in $(seq 50); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$AGENT_PID" 2>/dev/null && fail "still running 5 s after SIGTERM"
wait "$AGENT_PID"; status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
grep -q -F "quorvel.shutdown" "$work/agent.log" || fail "no shutdown line"

# Both requests are in the person's history, in the data folder, readable by that person only.
history="$work/home/.local/share/quorvel/historico.jsonl"
[ -f "$history" ] || fail "no history at $history"
[ "$(stat -c %a "$history")" = 600 ] || fail "the history has mode $(stat -c %a "$history")"
! grep -q -F "$password" "$history" || fail "the password appears in the history"
python3 - "$history" "$(sha256sum < "$work/contrato.txt" | cut -d' ' -f1)" <<'PY' \
  || fail "the history does not hold the two requests: $(cat "$history")"
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert [(e["v"], e["document"], e["outcome"], e["origin"]) for e in lines] == [
    (1, "contrato.txt", "signed", "https://app.example"),
    (1, "recusado.txt", "declined", "https://app.example")], lines
assert all(e["sha256"] == sys.argv[2] and e["format"] == "cades" for e in lines), lines
assert lines[0]["certificate"]["holder"] == "Fulana de Tal", lines[0]
# Only a signed PDF is a new file the person keeps; a .p7s entry has no digest of its own.
assert all(e["signed_sha256"] is None and e["error_code"] is None for e in lines), lines
PY
echo "ok: password typed at start-up, /sign approved and refused in the dialog, envelope verified by OpenSSL and GnuTLS, both in the history"
