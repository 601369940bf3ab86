#!/usr/bin/env bash
# The command line: --background, --quit, --help and --version; anything else is refused with a message
# in Portuguese and status 2, before the program reads its configuration or needs a display.
set -uo pipefail

binary=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# case ARGUMENTS | STATUS | TEXT EXPECTED ON STDOUT OR STDERR
cases=(
  "--version|0|quorvel $version"
  "--help|0|  --background  inicia sem abrir a janela"
  "-h|0|Uso: quorvel [--background] [--quit] [--help] [--version]"
  "--help|0|  --quit        encerra o quorvel em execução"
  "--quit|0|quorvel: nenhum quorvel em execução."
  "--bogus|2|quorvel: opção desconhecida: --bogus"
  "--background --foreground|2|quorvel: opção desconhecida: --foreground"
  "documento.pdf|2|quorvel: argumento inesperado: documento.pdf"
  "-|2|quorvel: argumento inesperado: -"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r args expected_status expected_text <<< "$entry"
  rm -rf "$work/home"
  # No display and an empty HOME: a refusal must not depend on either.
  # shellcheck disable=SC2086
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" QT_QPA_PLATFORM=xcb timeout 10 "$binary" $args \
    > "$work/out" 2>&1
  status=$?
  if [ "$status" -ne "$expected_status" ] || ! grep -q -F -- "$expected_text" "$work/out"; then
    echo "FAIL: quorvel $args: status $status, output: $(cat "$work/out")"
    failures=$((failures + 1))
  fi
  if [ "$expected_status" -eq 2 ] && [ -e "$work/home" ]; then
    echo "FAIL: quorvel $args: touched HOME before refusing"
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || exit 1
echo "ok: ${#cases[@]} command lines"
