#!/usr/bin/env bash
# Starts the real quorvel binary off-screen and checks from outside that its memory stays private:
# the process is not dumpable (its /proc files belong to root, and a process of the same user
# cannot read them) and it may write no core file.
set -uo pipefail

binary=$1
work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- agent log ---"; cat "$work/stderr.log"; exit 1; }

# The agent must run as an account other than root: the /proc files of a root process belong to
# root anyway, so only then does their owner tell whether the agent made itself not dumpable.
if [ "$(id -u)" -eq 0 ]; then
  as_agent=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  agent_uid=$(id -u nobody)
else
  as_agent=()
  agent_uid=$(id -u)
fi

source "$(dirname "$0")/../support/free_port.sh"
source "$(dirname "$0")/../support/write_config.sh"
port=$(free_port) || fail "no free port found"

origin="https://app.example"
write_agent_config "$work/home" "$port" "$origin" ""  # no certificate
[ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$work"

# Without the agent's own limit a core file could be written: the soft limit is raised to the
# hard one, so a zero seen later comes from the agent.
ulimit -S -c "$(ulimit -H -c)"
hard_core_limit=$(ulimit -H -c)

HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" QT_QPA_PLATFORM=offscreen "${as_agent[@]}" "$binary" 2> "$work/stderr.log" &
pid=$!

# The agent answers only its own user's programs, so the probe runs as that user too.
probe='exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 2
printf "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: %s\r\n\r\n" "$2" >&3
timeout 5 cat <&3 | head -1 | grep -q "^HTTP/1.0 200 OK"'
ready=0
for _ in $(seq 300); do  # up to 30 s: a start on a loaded machine is slow
  answer=0
  "${as_agent[@]}" bash -c "$probe" probe "$port" "$origin" 2>/dev/null || answer=$?
  if [ "$answer" -ne 2 ]; then
    [ "$answer" -eq 0 ] && ready=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || fail "the agent ended before serving"
  sleep 0.1
done
[ "$ready" -eq 1 ] || fail "the agent did not answer /health"

real_uid=$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")
[ "$real_uid" = "$agent_uid" ] || fail "the agent runs as uid $real_uid, not $agent_uid"
# (The /proc/<pid> folder itself keeps the process's owner, for the tools that stat it.)
for entry in status environ mem; do
  owner=$(stat -c %u "/proc/$pid/$entry")
  [ "$owner" = 0 ] || fail "/proc/$pid/$entry belongs to uid $owner: the process is dumpable"
done
if "${as_agent[@]}" cat "/proc/$pid/environ" > /dev/null 2>&1; then
  fail "a process of the agent's own user read /proc/$pid/environ"
fi

limits=$(grep '^Max core file size' "/proc/$pid/limits")
read -r soft hard < <(awk '{ print $5, $6 }' <<< "$limits")
[ "$soft" = 0 ] && [ "$hard" = 0 ] || fail "core file size limit is '$soft $hard', not '0 0'"
[ "$hard_core_limit" != 0 ] || echo "note: the hard core limit was already 0 before the agent started"

kill -TERM "$pid"
for _ in $(seq 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 5 s after SIGTERM"
wait "$pid"
status=$?
pid=""
[ "$status" -eq 0 ] || fail "exit status $status"
echo "ok: not dumpable (uid $agent_uid, /proc files of root), core file limit 0"
