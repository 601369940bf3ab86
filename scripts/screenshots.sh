#!/usr/bin/env bash
# Takes the README screenshots: runs the agent on a virtual display with a throw-away test
# certificate and saves a PNG of the start-up prompt, each tab and the confirmation dialog into
# docs/screenshots/. The history tab is drawn offscreen from a made-up history of every outcome,
# which one run of the agent cannot show.
#
# Usage: scripts/screenshots.sh [build directory]   (default: ./build)
# Needs the targets quorvel, make_test_certificate and history_screenshot built in that directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
binary="$build/src/app/quorvel"
make_certificate="$build/tests/e2e/make_test_certificate"
history_screenshot="$build/tests/gui/history_screenshot"
out="$root/docs/screenshots"
source "$root/tests/e2e/agent_x11.sh"

for file in "$binary" "$make_certificate" "$history_screenshot"; do
  [ -x "$file" ] || { echo "missing $file: build the targets quorvel, make_test_certificate and history_screenshot" >&2; exit 1; }
done
for tool in Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

make_work_dir
fail() { echo "screenshots: $*" >&2; cat "$work/agent.log" >&2 2>/dev/null; exit 1; }

mkdir -p "$out"
password="senha"
"$make_certificate" "$work" "$password" "Maria da Conceição Souza"
printf '%%PDF-1.4\n%% Documento de exemplo.\n%%%%EOF\n' > "$work/exemplo.pdf"
port=$(free_port)
origin="https://app.example"
write_agent_config "$work/home" "$port" "$origin" "$work/certificado.p12"
start_xvfb 1024x768 || fail "Xvfb did not start"
start_agent "$binary" "$work/home" "$work/agent.log"

shot() {  # shot WINDOW NAME
  sleep 0.4
  import -window "$1" "$out/$2.png"
  echo "saved docs/screenshots/$2.png"
}

prompt=$(wait_window "quorvel — Senha do certificado") || fail "no password prompt"
focus_window "$prompt"
xdotool type --delay 20 "$password"
shot "$prompt" startup-password-prompt
xdotool key Return
wait_log "$work/agent.log" "quorvel.ready" || fail "the agent did not get ready"

main=$(wait_window "quorvel") || fail "no main window"
focus_window "$main"
shot "$main" tab-configuracao

# The allowed sites panel lies below the certificate: wheel down over the tab, then back up.
xdotool mousemove --window "$main" 260 300
for _ in $(seq 12); do xdotool click 5; sleep 0.05; done
shot "$main" tab-configuracao-sites
for _ in $(seq 12); do xdotool click 4; sleep 0.05; done

post_sign "$port" "$origin" "contrato-de-prestacao-de-servicos.pdf" "$work/exemplo.pdf" "$work/answer"
dialog=$(wait_window "quorvel — Confirmar assinatura") || fail "no confirmation dialog"
focus_window "$dialog"
sleep 1  # "Sim" is enabled a second after the dialog gained the focus
shot "$dialog" confirmation-dialog
answer_confirmation approve || fail "the confirmation dialog did not take the approval"
for _ in $(seq 100); do [ -e "$work/answer" ] && break; sleep 0.1; done

focus_window "$main"
for name in tab-assinar-arquivo tab-status tab-logs; do
  xdotool key ctrl+Tab
  [ "$name" != tab-status ] || sleep 2.2  # one refresh of the status tab after the signature
  shot "$main" "$name"
done

QT_QPA_PLATFORM=offscreen "$history_screenshot" "$out" || fail "the history tab was not drawn"
