# write_agent_config HOME PORT ORIGIN PFX_PATH [MORE_ORIGINS...]: writes the agent's configuration
# file under HOME: the service on 127.0.0.1:PORT allowing ORIGIN (and MORE_ORIGINS), and the A1
# certificate file PFX_PATH opened at start-up. An empty PFX_PATH configures no certificate.
write_agent_config() {
  local home=$1 port=$2 origins="\"$3\"" pfx=$4 extra
  for extra in "${@:5}"; do
    origins+=", \"$extra\""
  done
  mkdir -p "$home/.config/quorvel"
  {
    if [ -n "$pfx" ]; then
      printf '[cert]\ncert_type = "a1"\npfx_path = "%s"\n\n' "$pfx"
    fi
    printf '[server]\nhost = "127.0.0.1"\nport = %s\nallowed_origins = [%s]\n' "$port" "$origins"
  } > "$home/.config/quorvel/config.toml"
}
