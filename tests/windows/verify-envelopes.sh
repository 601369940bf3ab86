#!/usr/bin/env bash
# The second half of the envelope checks of the Windows tests: the .exe under Wine wrote each
# envelope it verified into a folder of EXPORT_DIR named <test>.<pid>.<n>.valid or .invalid (what
# OpenSSL inside the test concluded). Here GnuTLS's certtool and the openssl command verify every
# one of them on the build machine and must reach the same conclusion.
#
# Usage: verify-envelopes.sh EXPORT_DIR  (scripts/test-windows.sh empties it before the tests)
set -euo pipefail
dir=${1:?usage: verify-envelopes.sh EXPORT_DIR}
checked=0
failed=0
for case_dir in "$dir"/*/; do
  [ -f "$case_dir/envelope.p7s" ] || continue
  case_dir=${case_dir%/}
  name=$(basename "$case_dir")
  expected=${name##*.}
  data=()
  [ -f "$case_dir/content.bin" ] && data=(--load-data "$case_dir/content.bin")
  if out=$(certtool --p7-verify --inder --infile "$case_dir/envelope.p7s" \
    --load-ca-certificate "$case_dir/trusted.pem" "${data[@]}" 2>&1) &&
    grep -q 'Signature status: ok' <<<"$out" && ! grep -q 'verification failed' <<<"$out"; then
    gnutls=valid
  else
    gnutls=invalid
  fi
  content=()
  [ -f "$case_dir/content.bin" ] && content=(-content "$case_dir/content.bin")
  if openssl cms -verify -binary -inform DER -in "$case_dir/envelope.p7s" \
    -CAfile "$case_dir/trusted.pem" "${content[@]}" -out /dev/null >/dev/null 2>&1; then
    openssl=valid
  else
    openssl=invalid
  fi
  checked=$((checked + 1))
  if [ "$gnutls" != "$expected" ] || [ "$openssl" != "$expected" ]; then
    failed=$((failed + 1))
    echo "MISMATCH $name: certtool says $gnutls, openssl cms says $openssl"
    [ "$gnutls" != "$expected" ] && echo "$out" | sed 's/^/    /'
  fi
done
echo "$checked envelopes written under Wine checked with certtool and openssl cms, $failed disagreed"
[ "$checked" -gt 0 ] && [ "$failed" -eq 0 ]
