#!/usr/bin/env bash
# answer_dialog.sh approve|decline|wait|allow-listing|approve-with-password [SECONDS [PASSWORD]]:
# answers the agent's signature confirmation dialog on $DISPLAY as a person does
# (answer_confirmation of the end-to-end helpers), or only waits until it is shown;
# allow-listing answers "Sim" to the question letting a page list the certificates;
# approve-with-password types PASSWORD in the field of a certificate a page fixed, then "Sim". QUORVEL_AGENT_PID, when set, stops the wait early if the agent ends.
set -uo pipefail
source "$(cd "$(dirname "$0")/../e2e" && pwd)/agent_x11.sh"
AGENT_PID=${QUORVEL_AGENT_PID:-}
case ${1:-} in
  wait) wait_window "quorvel — Confirmar assinatura" "${2:-20}" >/dev/null ;;
  approve | decline) answer_confirmation "$1" "${2:-20}" ;;
  allow-listing) answer_confirmation approve "${2:-20}" "quorvel — Permitir acesso aos certificados" ;;
  approve-with-password)
    dialog=$(wait_window "quorvel — Confirmar assinatura" "${2:-20}") || exit 1
    focus_window "$dialog"
    sleep 1.2
    # From "Não" back past "Sim", "Visualizar documento" and "Lembrar até fechar o quorvel" to
    # the password field, then forward again to "Sim", pressed once armed.
    xdotool key shift+Tab shift+Tab shift+Tab shift+Tab
    sleep 0.3
    xdotool type --delay 60 "$3"
    sleep 0.3
    xdotool key Tab Tab Tab
    sleep 1.3
    xdotool key space
    wait_window_gone "$dialog" 10
    ;;
  *) echo "usage: answer_dialog.sh approve|decline|wait|allow-listing|approve-with-password [SECONDS [PASSWORD]]" >&2; exit 2 ;;
esac
