#!/usr/bin/env bash
# Starts the real quorvel binary off-screen with a private HOME, asks /health over HTTP, stops it
# with SIGTERM and checks that it ends cleanly with the expected log lines; then starts it again
# and stops it with a later start's --quit.
set -uo pipefail

binary=$1
version=$2
work=$(mktemp -d)
trap 'kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- agent log ---"; cat "$work/stderr.log"; exit 1; }

source "$(dirname "$0")/../support/free_port.sh"
source "$(dirname "$0")/../support/write_config.sh"
port=$(free_port) || fail "no free port found"

origin="https://app.example"
write_agent_config "$work/home" "$port" "$origin" ""  # no certificate

HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" QT_QPA_PLATFORM=offscreen "$binary" 2> "$work/stderr.log" &
pid=$!

answer=""
for _ in $(seq 300); do  # up to 30 s: a start under a loaded machine (parallel tests) is slow
  if exec 3<>"/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
    printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n\r\n' "$origin" >&3
    answer=$(timeout 5 cat <&3)
    exec 3<&-
    break
  fi
  kill -0 "$pid" 2>/dev/null || fail "the agent ended before serving"
  sleep 0.1
done

printf '%s\n' "$answer" | head -1 | grep -q '^HTTP/1.0 200 OK' || fail "unexpected answer: $answer"
printf '%s' "$answer" | grep -q "\"status\": \"ok\", \"version\": \"$version\", \"certificate_configured\": false" \
  || fail "unexpected health body: $answer"
printf '%s' "$answer" | grep -qi "^Access-Control-Allow-Origin: $origin" || fail "no CORS origin header"

grep -q "quorvel.ready http://127.0.0.1:$port" "$work/stderr.log" || sleep 1
kill -TERM "$pid"
ended=0
for _ in $(seq 50); do
  if ! kill -0 "$pid" 2>/dev/null; then ended=1; break; fi
  sleep 0.1
done
[ "$ended" -eq 1 ] || fail "still running 5 s after SIGTERM"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status"

expected=(
  "INFO      quorvel.main — quorvel.starting"
  "INFO      quorvel.server.server — quorvel HTTP server started http://127.0.0.1:$port"
  "INFO      quorvel.main — quorvel.ready http://127.0.0.1:$port"
  "INFO      quorvel.main — app.quit_requested"
  "INFO      quorvel.main — quorvel.shutdown"
)
last=0
for line in "${expected[@]}"; do
  at=$(grep -n -F -- "$line" "$work/stderr.log" | head -1 | cut -d: -f1)
  [ -n "$at" ] || fail "missing log line: $line"
  [ "$at" -gt "$last" ] || fail "log line out of order: $line"
  last=$at
done
# The server sees the stop flag set by the quit operation within a second, so its last line may
# come before or after "quorvel.shutdown", but always after the quit request.
quit_at=$(grep -n -F "app.quit_requested" "$work/stderr.log" | head -1 | cut -d: -f1)
stopped_at=$(grep -n -F "quorvel HTTP server stopped" "$work/stderr.log" | head -1 | cut -d: -f1)
[ -n "$stopped_at" ] && [ "$stopped_at" -gt "$quit_at" ] || fail "server did not stop after the quit"

# Started again, it is asked to quit by a later start, as the installer does before replacing the
# program's files: the later start returns once the agent is through.
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" QT_QPA_PLATFORM=offscreen "$binary" \
  2> "$work/stderr.log" &
pid=$!
for _ in $(seq 300); do
  grep -q "quorvel.ready" "$work/stderr.log" && break
  kill -0 "$pid" 2>/dev/null || fail "the agent ended before it was ready"
  sleep 0.1
done
HOME="$work/home" QT_QPA_PLATFORM=offscreen timeout 30 "$binary" --quit > "$work/quit.out" 2>&1
quit_status=$?
[ "$quit_status" -eq 0 ] || fail "--quit ended with status $quit_status: $(cat "$work/quit.out")"
grep -q -F "quorvel: o quorvel em execução foi encerrado." "$work/quit.out" || fail "--quit said: $(cat "$work/quit.out")"
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "still running 5 s after --quit returned"
wait "$pid"
status=$?
[ "$status" -eq 0 ] || fail "exit status $status after --quit"
for line in "app.quit_from_later_start" "app.quit_requested" "quorvel.shutdown"; do
  grep -q -F "$line" "$work/stderr.log" || fail "missing log line after --quit: $line"
done
echo "ok: the agent answered /health, ended cleanly on SIGTERM, and on a later start's --quit"
