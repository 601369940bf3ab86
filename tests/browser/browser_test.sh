#!/usr/bin/env bash
# browser_test.sh SUITE BINARY MAKE_CERTIFICATE NODE_MODULES [BROWSER_EXECUTABLE]
#
# Starts the real agent on a virtual display with a test certificate (its password typed into
# the start-up prompt), then runs the Node test file SUITE (chromium.test.mjs, ...), which
# serves the test pages, drives a browser and answers the agent's dialogs. The agent allows the
# page server's origin and the "public" page server's origin.
set -uo pipefail

suite=$1
binary=$2
make_certificate=$3
node_modules=$4
browser=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../e2e/agent_x11.sh"

# The Node.js the build was configured with (QUORVEL_NODE), else the one on the PATH.
node=${QUORVEL_NODE:-node}
require_tools Xvfb xdotool openssl "$node"

# The browser: Debian's package. Skipped only where Debian has no such package at all.
if [ -n "$browser" ] && ! command -v "$browser" >/dev/null; then
  package=$(basename "$browser")
  if apt-cache policy "$package" 2>/dev/null | grep -q 'Candidate: [0-9]'; then
    echo "FAIL: $browser is not installed; scripts/install-deps.sh installs the package $package"
    exit 1
  fi
  echo "SKIP: $browser is not installed and this system offers no $package package to install"
  exit 77
fi
[ -d "$node_modules" ] || { echo "FAIL: no $node_modules (the browser_npm_ci test installs it)"; exit 1; }

make_work_dir
# Playwright's fresh browser profile and Node's scratch files stay in the scratch folder.
export TMPDIR="$work"

password=1234
"$make_certificate" "$work" "$password" "Fulana de Tal" || fail "could not make the test certificate"
agent_port=$(free_port) || fail "no free port"
page_port=$(free_port) || fail "no free port"
public_port=$(free_port) || fail "no free port"
[ "$page_port" != "$agent_port" ] && [ "$public_port" != "$agent_port" ] && [ "$public_port" != "$page_port" ] \
  || fail "the same port was picked twice; run again"
write_agent_config "$work/home" "$agent_port" "http://127.0.0.1:$page_port" "$work/certificado.p12" \
  "http://127.0.0.1:$public_port"
# A suite about the set of certificates (QUORVEL_SECOND_CERTIFICATE set) has a second A1 file, an
# e-CPF listed from its cached public part without a password (as "Adicionar arquivo…" leaves
# it), beside the configured one.
if [ -n "${QUORVEL_SECOND_CERTIFICATE:-}" ]; then
  "$make_certificate" "$work" "$QUORVEL_SECOND_CERTIFICATE" "Beltrano de Tal" segundo.p12 12345678909 \
    "$work/home/.config/quorvel/certificates.json" || fail "could not make the second certificate"
  printf '\n[certificates]\na1_files = ["%s"]\n' "$work/segundo.p12" >> "$work/home/.config/quorvel/config.toml"
fi
start_xvfb 1280x1024 || fail "Xvfb did not start"
start_agent "$binary" "$work/home" "$work/agent.log"

prompt=$(wait_window "quorvel — Senha do certificado") || fail "no password prompt"
focus_window "$prompt"
xdotool type --delay 40 "$password"
xdotool key Return
wait_log "$work/agent.log" "quorvel.ready http://127.0.0.1:$agent_port" || fail "the agent did not get ready"

python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3  # Debian's, with python3-jsonschema

QUORVEL_AGENT_URL="http://127.0.0.1:$agent_port" QUORVEL_AGENT_PID="$AGENT_PID" \
QUORVEL_AGENT_LOG="$work/agent.log" QUORVEL_WORK="$work" QUORVEL_PAGE_PORT="$page_port" \
QUORVEL_PUBLIC_PORT="$public_port" QUORVEL_NODE_MODULES="$node_modules" QUORVEL_PYTHON="$python" \
QUORVEL_BROWSER="$(command -v "${browser:-chromium}")" \
  "$node" --test --test-reporter=spec \
    ${QUORVEL_TEST_PATTERN:+--test-name-pattern="$QUORVEL_TEST_PATTERN"} "$here/$suite"
status=$?
[ "$status" -eq 0 ] || fail "$suite failed (status $status)"
