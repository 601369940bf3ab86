#!/usr/bin/env bash
# The agent with an A3 token: a SoftHSM token holds the key and certificate, the saved settings
# name its driver and certificate, the PIN is typed into the start-up prompt, a web page asks
# /sign, the person answers "Sim", and OpenSSL verifies the returned .p7s. The PIN must not reach
# the log.
set -uo pipefail

binary=$1
make_certificate=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_x11.sh"

module=/usr/lib/softhsm/libsofthsm2.so
require_tools Xvfb xdotool openssl softhsm2-util pkcs11-tool base64
[ -f "$module" ] || { echo "SKIP: $module is not installed"; exit 77; }

make_work_dir

pin='pin-7531'
"$make_certificate" "$work" "p12" "Beltrano do Token" || fail "could not make the test certificate"
openssl pkcs12 -in "$work/certificado.p12" -passin pass:p12 -nocerts -nodes 2>/dev/null \
  | openssl pkcs8 -topk8 -nocrypt -outform DER -out "$work/key.der" || fail "no key"
openssl x509 -in "$work/signer.pem" -outform DER -out "$work/cert.der" || fail "no certificate"

# The token, in a folder of its own; the agent inherits SOFTHSM2_CONF.
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$work/tokens" > "$work/softhsm2.conf"
export SOFTHSM2_CONF="$work/softhsm2.conf"
softhsm2-util --init-token --free --label e2e --pin "$pin" --so-pin 12345678 >/dev/null \
  || fail "could not make the token"
for object in "key.der --type privkey" "cert.der --type cert"; do
  # shellcheck disable=SC2086
  pkcs11-tool --module "$module" --login --pin "$pin" --write-object "$work/"$object --id 5a01 \
    >/dev/null 2>&1 || fail "could not import $object"
done
printf 'Contrato assinado com o token.\n' > "$work/contrato.txt"

port=$(free_port) || fail "no free port"
origin="https://app.example"
mkdir -p "$work/home/.config/quorvel"
cat > "$work/home/.config/quorvel/config.toml" <<TOML
[cert]
cert_type = "a3"
pkcs11_driver = "$module"
pkcs11_cert_id = "5a01"

[server]
host = "127.0.0.1"
port = $port
allowed_origins = ["$origin"]
TOML
start_xvfb 1280x1024 || fail "Xvfb did not start"
start_agent "$binary" "$work/home" "$work/agent.log"

type_into_prompt "quorvel — PIN do token A3" "$pin"
wait_log "$work/agent.log" "config.certificate_loaded_at_startup type=a3" || fail "the token was not opened"
wait_log "$work/agent.log" "a3_pkcs11.token_loaded driver=$module" || fail "no token line"
wait_log "$work/agent.log" "quorvel.ready http://127.0.0.1:$port" || fail "the agent did not get ready"

post_sign "$port" "$origin" "contrato.txt" "$work/contrato.txt" "$work/answer"
answer_confirmation approve || fail "no confirmation dialog, or it did not take the approval"
for _ in $(seq 100); do [ -e "$work/answer" ] && break; sleep 0.1; done
[ -e "$work/answer" ] || fail "no answer to /sign"
head -1 "$work/answer" | grep -q ' 200 ' || fail "unexpected answer: $(cat "$work/answer")"
[ "$(tail -1 "$work/answer" | json_string signer_name)" = "Beltrano do Token" ] || fail "wrong signer"
tail -1 "$work/answer" | json_string signed_bytes | base64 -d > "$work/contrato.txt.p7s" \
  || fail "no signed_bytes in: $(cat "$work/answer")"
openssl cms -verify -binary -inform DER -in "$work/contrato.txt.p7s" -CAfile "$work/ca.pem" \
  -purpose any -out "$work/content.txt" 2> "$work/openssl.log" \
  || fail "OpenSSL refused the envelope: $(cat "$work/openssl.log")"
cmp -s "$work/content.txt" "$work/contrato.txt" || fail "the envelope does not hold the document"

! grep -q -F "$pin" "$work/agent.log" || fail "the PIN appears in the log"

kill -TERM "$AGENT_PID"
for _ in $(seq 50); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$AGENT_PID" 2>/dev/null && fail "still running 5 s after SIGTERM"
wait "$AGENT_PID"; status=$?
[ "$status" -eq 0 ] || fail "exit status $status"
echo "ok: PIN typed at start-up, /sign approved in the dialog, token envelope verified by OpenSSL"
