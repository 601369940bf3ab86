# free_port: prints a TCP port on 127.0.0.1 that nothing listens on, or fails after 50 tries.
# The port is taken below the kernel's range of ephemeral ports, so that a connection another
# test opens meanwhile cannot take it as its local port before the agent binds it.
free_port() {
  local low=32768 high candidate
  read -r low high < /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 21024 ] || low=61024  # an unusual range: take the ports above 20000 then
  for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % (low - 1 - 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}
