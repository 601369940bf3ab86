#!/usr/bin/env bash
# npm_ci.sh SOURCE_FOLDER DESTINATION: installs the packages locked in SOURCE_FOLDER's
# package-lock.json into DESTINATION/node_modules with `npm ci`, unless the same lock file is
# installed there already. npm's cache and logs stay in DESTINATION/../npm-cache.
set -euo pipefail
source_folder=$1
destination=$2
cache=$(dirname "$destination")/npm-cache
mkdir -p "$destination" "$cache"

command -v npm >/dev/null || { echo "FAIL: npm is not installed (scripts/install-deps.sh installs it)"; exit 1; }
lock_hash=$(sha256sum "$source_folder/package-lock.json" | cut -d' ' -f1)
if [ -d "$destination/node_modules" ] && [ "$(cat "$destination/.installed" 2>/dev/null)" = "$lock_hash" ]; then
  echo "ok: $destination/node_modules is up to date"
  exit 0
fi
cp "$source_folder/package.json" "$source_folder/package-lock.json" "$destination/"
rm -f "$destination/.installed"
(cd "$destination" && npm ci --cache "$cache" --logs-dir "$cache/_logs" --ignore-scripts \
  --no-audit --no-fund --loglevel=error)
echo "$lock_hash" > "$destination/.installed"
echo "ok: installed $(ls "$destination/node_modules" | wc -l) packages into $destination/node_modules"
