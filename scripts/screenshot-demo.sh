#!/usr/bin/env bash
# Takes the README's screenshot of the JavaScript client's demo page: headless Chromium against
# the real agent (on a virtual display, with a throw-away test certificate), after a signature.
# Saves docs/screenshots/cliente-js-demo.png.
#
# Usage: scripts/screenshot-demo.sh [build directory]   (default: ./build)
# Needs the targets quorvel and make_test_certificate built there, and npm for Playwright.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for file in "$build/src/app/quorvel" "$build/tests/e2e/make_test_certificate"; do
  [ -x "$file" ] || { echo "missing $file: build the targets quorvel and make_test_certificate" >&2; exit 1; }
done
modules="$build/tests/browser/npm"
bash "$root/tests/support/npm_ci.sh" "$root/tests/browser" "$modules"
mkdir -p "$root/docs/screenshots"
QUORVEL_SCREENSHOT="$root/docs/screenshots/cliente-js-demo.png" QUORVEL_TEST_PATTERN="demo page" \
  bash "$root/tests/browser/browser_test.sh" chromium.test.mjs "$build/src/app/quorvel" \
  "$build/tests/e2e/make_test_certificate" "$modules/node_modules" chromium
echo "saved docs/screenshots/cliente-js-demo.png"
