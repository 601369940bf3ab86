#!/usr/bin/env bash
# Makes packaging/windows/quorvel.ico (the program's and the installer's icon) from assets/icon.png,
# with the sizes Windows shows: run again after the picture changes, and commit the result.
# Needs ImageMagick's convert.
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p packaging/windows
convert assets/icon.png -define icon:auto-resize=256,64,48,32,24,16 packaging/windows/quorvel.ico
echo "wrote packaging/windows/quorvel.ico"
