#!/usr/bin/env bash
# A person's way through the Windows agent under Wine, as it is shipped: the installer run
# silently in a new Wine prefix, a configuration written for the installed agent, the agent started
# as at login (--background) on a virtual display, its start-up prompt answered, /health and /sign
# asked by a program of the same user in the same prefix, the confirmation dialog approved with a
# click on "Sim", the envelope verified here by OpenSSL and GnuTLS; then the agent asked to quit
# (--quit, as the installer does) and the silent uninstall, which leaves only the user's data.
#
# Usage: agent_e2e_test.sh SETUP_EXE CLIENT_EXE [SCREENSHOT_DIR]
#   CLIENT_EXE: windows_http_client.exe from the Windows build.
#   SCREENSHOT_DIR: when given, the window and the dialog as Wine draws them are saved there.
set -uo pipefail

setup=$(realpath "$1")
client=$(realpath "$2")
shots=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/agent_x11.sh"

require_tools Xvfb xdotool xdpyinfo wine wineserver openssl certtool base64
make_work_dir

export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The agent and the Wine server of this prefix, then Xvfb: all started here.
cleanup_windows() {
  # What the agent printed besides its log: Wine's debugger writes a crash's backtrace there.
  if [ -s "$work/agent.out" ]; then
    echo "--- agent output ---"
    head -c 20000 "$work/agent.out"
  fi
  if [ -n "$AGENT_PID" ] && kill -0 "$AGENT_PID" 2>/dev/null; then
    kill -TERM "$AGENT_PID" 2>/dev/null
  fi
  wineserver -k >/dev/null 2>&1
  cleanup_agent_x11
  rm -rf "$work"
}
trap cleanup_windows EXIT
started=$SECONDS
step() { echo "[$((SECONDS - started)) s] $*"; }

# A test CA and a certificate of "Fulana de Tal" in a PKCS#12 file, as a person's .pfx.
password='senha de teste'
(
  cd "$work" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
      -subj "/CN=AC de Teste" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" &&
    openssl req -newkey rsa:2048 -nodes -keyout user.key -out user.csr -subj "/CN=Fulana de Tal" &&
    printf 'keyUsage=critical,digitalSignature,nonRepudiation\n' > user.ext &&
    openssl x509 -req -in user.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -extfile user.ext -out user.pem &&
    openssl pkcs12 -export -inkey user.key -in user.pem -certfile ca.pem \
      -passout "pass:$password" -out certificado.pfx
) > "$work/openssl.log" 2>&1 || fail "could not make the test certificate: $(cat "$work/openssl.log")"
printf 'Contrato assinado no Windows.\n' > "$work/contrato.txt"

start_xvfb 1280x1024 || fail "Xvfb did not start"
step "installing silently in a new prefix"
wine wineboot --init > /dev/null 2>&1
wineserver --wait > /dev/null 2>&1
# No visual theme, and a crash's backtrace on the agent's output (see the script).
"$here/../../scripts/windows/wine-prefix-settings.sh" || fail "could not set up the Wine prefix"
wine "$setup" /S > "$work/setup.log" 2>&1 || fail "the installer ended with status $?: $(cat "$work/setup.log")"
local_appdata=$(winepath -u "$(wine cmd /c 'echo %LOCALAPPDATA%' 2>/dev/null | tr -d '\r')")
appdata=$(winepath -u "$(wine cmd /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')")
installed=$local_appdata/Programs/quorvel
agent=$installed/bin/quorvel.exe
[ -f "$agent" ] || fail "no $agent after the installation"
for file in bin/Qt6Core.dll bin/Qt6Widgets.dll bin/platforms/qwindows.dll uninstall.exe; do
  [ -f "$installed/$file" ] || fail "the installation lacks $file"
done

# The configuration, as the window would write it: the service on a free port for one site, the
# certificate file opened at start-up.
port=$(free_port) || fail "no free port"
origin="https://app.example"
mkdir -p "$appdata/quorvel"
printf '[cert]\ncert_type = "a1"\npfx_path = "Z:%s"\n\n[server]\nhost = "127.0.0.1"\nport = %s\nallowed_origins = ["%s"]\n' \
  "$work/certificado.pfx" "$port" "$origin" > "$appdata/quorvel/config.toml"
cp "$appdata/quorvel/config.toml" "$work/config.before"

step "starting the installed agent with --background"
wine "$agent" --background > "$work/agent.out" 2> "$work/agent.log" &
AGENT_PID=$!
type_into_prompt "quorvel — Senha do certificado" "$password"
wait_log "$work/agent.log" "quorvel.ready http://127.0.0.1:$port" 60 || fail "the agent did not get ready"

# request FILE METHOD PATH [BODY_FILE]: an HTTP request as a page's fetch sends it.
request() {
  local file=$1 method=$2 path=$3 body=${4:-}
  {
    printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nOrigin: %s\r\nConnection: close\r\n' \
      "$method" "$path" "$port" "$origin"
    if [ -n "$body" ]; then
      printf 'Content-Type: application/json\r\nContent-Length: %s\r\n\r\n' "$(wc -c < "$body")"
      cat "$body"
    else
      printf '\r\n'
    fi
  } > "$file"
}

step "GET /health from a program of the same user"
request "$work/health.req" GET /health
wine "$client" "$port" "Z:$work/health.req" "Z:$work/health.answer" 2> "$work/client.log" ||
  fail "the client failed: $(cat "$work/client.log")"
head -1 "$work/health.answer" | grep -q ' 200 ' || fail "unexpected /health answer: $(cat "$work/health.answer")"
grep -q '"status": "ok"' "$work/health.answer" || fail "unexpected /health body: $(cat "$work/health.answer")"
grep -q '"certificate_configured": true' "$work/health.answer" || fail "no certificate in /health: $(cat "$work/health.answer")"

if [ -n "$shots" ]; then
  mkdir -p "$shots"
  wine "$agent" > /dev/null 2>&1  # a later start brings the running agent's window to the front
  main=$(wait_window "quorvel") || fail "the window did not come to the front"
  sleep 4  # Wine paints the first time slowly
  import -window "$main" "$shots/windows-janela.png" && echo "saved $shots/windows-janela.png"
fi

step "POST /sign, approved with a click on \"Sim\""
printf '{"document_bytes": "%s", "document_name": "contrato.txt"}' "$(base64 -w0 "$work/contrato.txt")" > "$work/sign.json"
request "$work/sign.req" POST /sign "$work/sign.json"
wine "$client" "$port" "Z:$work/sign.req" "Z:$work/sign.answer" 2>> "$work/client.log" &
client_pid=$!
dialog=$(wait_window "quorvel — Confirmar assinatura" 30) || fail "no confirmation dialog"
focus_window "$dialog"
sleep 1.5  # "Sim" counts a second after the dialog gained the focus
[ -e "$work/sign.answer" ] && fail "the agent answered before the person did"
if [ -n "$shots" ]; then
  import -window "$dialog" "$shots/windows-dialogo.png" && echo "saved $shots/windows-dialogo.png"
fi
# Wine activates a window on the first click into it (there is no window manager to do it when
# xdotool moves the focus), and "Sim" counts only a second after the dialog became active: a
# click on the dialog's text first, as a person's eye and hand do, then one on "Sim", which sits
# left of "Não" at the dialog's lower right corner.
eval "$(xdotool getwindowgeometry --shell "$dialog")"
xdotool mousemove --window "$dialog" $((WIDTH / 2)) 12
sleep 0.5
xdotool click 1
sleep 1.5
# The pointer rests on the button before the press, as a hand's does: Wine passes a press on to
# the button under the pointer it last reported.
xdotool mousemove --window "$dialog" $((WIDTH - 133)) $((HEIGHT - 22))
sleep 0.5
xdotool click 1
wait_window_gone "$dialog" 10 || fail "the dialog did not take the click on Sim"
wait "$client_pid" || fail "the client failed: $(cat "$work/client.log")"
head -1 "$work/sign.answer" | grep -q ' 200 ' || fail "unexpected /sign answer: $(head -c 600 "$work/sign.answer")"
tail -1 "$work/sign.answer" | json_string signed_bytes | base64 -d > "$work/contrato.txt.p7s" ||
  fail "no signed_bytes in the answer"
openssl cms -verify -binary -inform DER -in "$work/contrato.txt.p7s" -CAfile "$work/ca.pem" \
  -purpose any -out "$work/verified.txt" > "$work/cms.log" 2>&1 || fail "OpenSSL refused the envelope: $(cat "$work/cms.log")"
cmp -s "$work/verified.txt" "$work/contrato.txt" || fail "the envelope does not hold the document"
certtool --p7-verify --inder --infile "$work/contrato.txt.p7s" --load-ca-certificate "$work/ca.pem" \
  > "$work/certtool.log" 2>&1 || fail "GnuTLS refused the envelope: $(cat "$work/certtool.log")"
grep -q "Signature status: ok" "$work/certtool.log" || fail "GnuTLS did not report a good signature"
wait_log "$work/agent.log" "confirm.prompt_answered authorized=True" 5 || fail "the approval was not logged"
! grep -q -F "$password" "$work/agent.log" || fail "the password appears in the log"

step "--quit, as the installer does"
wine "$agent" --quit > "$work/quit.out" 2>&1 || fail "--quit ended with status $?: $(cat "$work/quit.out")"
for _ in $(seq 100); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$AGENT_PID" 2>/dev/null && fail "the agent still runs after --quit"
wait "$AGENT_PID"
AGENT_PID=""
grep -q -F "quorvel.shutdown" "$work/agent.log" || fail "no shutdown line"

step "uninstalling silently"
wine "$installed/uninstall.exe" /S "_?=$(winepath -w "$installed")" > "$work/uninstall.log" 2>&1 ||
  fail "the uninstaller ended with status $?"
rm -f "$installed/uninstall.exe"  # with _?= the uninstaller leaves itself, as NSIS documents
[ ! -e "$installed" ] || [ -z "$(find "$installed" -mindepth 1)" ] ||
  fail "left after the uninstall: $(find "$installed" -mindepth 1 | head)"
cmp -s "$appdata/quorvel/config.toml" "$work/config.before" || fail "the user's configuration did not survive"
[ -f "$appdata/quorvel/historico.jsonl" ] || fail "the user's signature history did not survive"
echo "ok: installed, /health and /sign answered, the dialog approved with a click, the envelope verified by OpenSSL and GnuTLS, quit and uninstalled with the user's data kept ($((SECONDS - started)) s)"
