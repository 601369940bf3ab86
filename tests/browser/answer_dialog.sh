#!/usr/bin/env bash
# answer_dialog.sh approve|decline|wait [SECONDS]: answers the agent's signature confirmation
# dialog on $DISPLAY as a person does (answer_confirmation of the end-to-end helpers), or only
# waits until it is shown. QUORVEL_AGENT_PID, when set, stops the wait early if the agent ends.
set -uo pipefail
source "$(cd "$(dirname "$0")/../e2e" && pwd)/agent_x11.sh"
AGENT_PID=${QUORVEL_AGENT_PID:-}
case ${1:-} in
  wait) wait_window "quorvel — Confirmar assinatura" "${2:-20}" >/dev/null ;;
  approve | decline) answer_confirmation "$1" "${2:-20}" ;;
  *) echo "usage: answer_dialog.sh approve|decline|wait [SECONDS]" >&2; exit 2 ;;
esac
