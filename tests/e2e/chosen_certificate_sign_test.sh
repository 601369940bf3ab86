#!/usr/bin/env bash
# A person with two A1 files: the configured one, opened at start-up with its password, and a
# second one listed from its cached public part without a password. A web page asks /sign
# without naming a certificate; in the confirmation dialog the person chooses the second from
# the list, types its password in the dialog's own field and answers "Sim". The answer names the
# second certificate, and OpenSSL and GnuTLS find it as the envelope's signer.
set -uo pipefail

binary=$1
make_certificate=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_x11.sh"

require_tools Xvfb xdotool openssl certtool base64 sha256sum

make_work_dir

first_password='senha do padrão ç'
second_password='outra senha ç 2'
home="$work/home"
config_dir="$home/.config/quorvel"

"$make_certificate" "$work" "$first_password" "Fulana de Tal" \
  || fail "could not make the configured certificate"
# The cache beside config.toml holds what "Adicionar arquivo…" keeps once the password was given.
"$make_certificate" "$work" "$second_password" "Beltrano de Tal" segundo.p12 12345678909 \
  "$config_dir/certificates.json" || fail "could not make the second certificate"
printf 'Procuração assinada com o segundo certificado.\n' > "$work/procuracao.txt"

port=$(free_port) || fail "no free port"
origin="https://app.example"
write_agent_config "$home" "$port" "$origin" "$work/certificado.p12"
printf '\n[certificates]\na1_files = ["%s"]\n' "$work/segundo.p12" >> "$config_dir/config.toml"

second_id=$(openssl x509 -in "$work/segundo.pem" -outform DER | sha256sum | cut -d' ' -f1)
first_id=$(openssl x509 -in "$work/signer.pem" -outform DER | sha256sum | cut -d' ' -f1)
[ "$second_id" != "$first_id" ] || fail "the two test certificates are the same"

start_xvfb 1280x1024 || fail "Xvfb did not start"
start_agent "$binary" "$home" "$work/agent.log"
# Only the configured certificate asks for its password at start-up.
type_into_prompt "quorvel — Senha do certificado" "$first_password"
wait_log "$work/agent.log" "quorvel.ready http://127.0.0.1:$port" || fail "the agent did not get ready"

post_sign "$port" "$origin" "procuracao.txt" "$work/procuracao.txt" "$work/answer"
dialog=$(wait_window "quorvel — Confirmar assinatura") || fail "no confirmation dialog"
focus_window "$dialog"
sleep 1.2
# From "Não", which has the focus, back past "Sim" and "Visualizar documento" to the list of
# certificates (the open default needs no password, so no field stands between them).
xdotool key shift+Tab shift+Tab shift+Tab
sleep 0.3
# The list is a combo box: typing the start of an entry selects it.
xdotool type --delay 40 "Beltrano"
sleep 0.5
# The second file needs its password: the field appears after the list.
xdotool key Tab
sleep 0.3
xdotool type --delay 60 "$second_password"
sleep 0.3
# Past "Lembrar até fechar o quorvel" and "Visualizar documento" to "Sim", pressed once armed.
xdotool key Tab Tab Tab
sleep 1.3
[ ! -e "$work/answer" ] || fail "the agent answered before the person did: $(cat "$work/answer")"
xdotool key space
wait_window_gone "$dialog" 10 || fail "the dialog did not take the approval"

for _ in $(seq 150); do [ -e "$work/answer" ] && break; sleep 0.1; done
[ -e "$work/answer" ] || fail "no answer to /sign"
head -1 "$work/answer" | grep -q ' 200 ' || fail "unexpected answer: $(cat "$work/answer")"
body=$(tail -1 "$work/answer")
answered_id=$(printf '%s' "$body" | json_string certificate_id)
[ "$answered_id" = "$second_id" ] \
  || fail "the answer names certificate '$answered_id', not the second ($second_id)"
[ "$(printf '%s' "$body" | json_string signer_name)" = "Beltrano de Tal" ] || fail "wrong signer name"
printf '%s' "$body" | json_string signed_bytes | base64 -d > "$work/procuracao.txt.p7s" \
  || fail "no signed_bytes in: $body"

# OpenSSL: the envelope verifies against the second file's CAs only, and its signer is the
# second certificate itself.
openssl cms -verify -binary -inform DER -in "$work/procuracao.txt.p7s" -CAfile "$work/segundo-ca.pem" \
  -purpose any -signer "$work/openssl-signer.pem" -out "$work/openssl-content.txt" \
  2> "$work/openssl.log" || fail "OpenSSL refused the envelope: $(cat "$work/openssl.log")"
cmp -s "$work/openssl-content.txt" "$work/procuracao.txt" || fail "the envelope does not hold the document"
cmp -s <(openssl x509 -in "$work/openssl-signer.pem" -outform DER) \
  <(openssl x509 -in "$work/segundo.pem" -outform DER) \
  || fail "OpenSSL's signer is not the second certificate"

# GnuTLS: the envelope verifies against the second file's CAs and not against those of the
# configured file (each made with keys of its own), so its signer is the second certificate.
certtool --p7-verify --inder --infile "$work/procuracao.txt.p7s" \
  --load-ca-certificate "$work/segundo-ca.pem" > "$work/certtool.log" 2>&1 \
  || fail "GnuTLS refused the envelope: $(cat "$work/certtool.log")"
grep -q "Signature status: ok" "$work/certtool.log" || fail "GnuTLS did not report a good signature"
! certtool --p7-verify --inder --infile "$work/procuracao.txt.p7s" \
  --load-ca-certificate "$work/ca.pem" > "$work/certtool-first.log" 2>&1 \
  || fail "GnuTLS accepted the envelope against the configured certificate's CAs"

wait_log "$work/agent.log" "confirm.prompt_answered authorized=True" 5 || fail "the approval was not logged"
# Neither password ever reaches the log.
! grep -q -F "$first_password" "$work/agent.log" || fail "the configured file's password appears in the log"
! grep -q -F "$second_password" "$work/agent.log" || fail "the second file's password appears in the log"

kill -TERM "$AGENT_PID"
for _ in $(seq 50); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$AGENT_PID" 2>/dev/null && fail "still running 5 s after SIGTERM"
wait "$AGENT_PID"; status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
echo "ok: second certificate chosen in the dialog with its password, envelope signed by it (OpenSSL, GnuTLS)"
