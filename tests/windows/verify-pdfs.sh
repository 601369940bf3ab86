#!/usr/bin/env bash
# The second half of the PDF checks of the Windows tests: the .exe under Wine wrote each PDF it
# signed into a folder of EXPORT_DIR with the original (original.pdf), the signed file
# (signed.pdf) and the number of signatures it holds (signatures). Here, on the build machine:
#   - the original is a prefix of the signed file;
#   - pdfsig finds that many signatures, each valid, and the last one covering the whole document;
#   - mutool sign -v finds that many signatures, each valid, the last over an unchanged document;
#   - qpdf --check finds no structural error.
#
# Usage: verify-pdfs.sh EXPORT_DIR  (scripts/test-windows.sh empties it before the tests)
set -euo pipefail
dir=${1:?usage: verify-pdfs.sh EXPORT_DIR}
for tool in pdfsig mutool qpdf; do
  command -v "$tool" >/dev/null || { echo "verify-pdfs: $tool not found" >&2; exit 1; }
done
checked=0
failed=0
for case_dir in "$dir"/*/; do
  [ -f "$case_dir/signed.pdf" ] || continue
  case_dir=${case_dir%/}
  name=$(basename "$case_dir")
  signed=$case_dir/signed.pdf
  expected=$(tr -d "\r\n" <"$case_dir/signatures")
  problems=()

  size=$(stat -c %s "$case_dir/original.pdf")
  cmp -s -n "$size" "$case_dir/original.pdf" "$signed" ||
    problems+=("the original is not a prefix of the signed file")

  report=$(pdfsig "$signed" 2>&1) || true
  found=$(grep -c '^Signature #' <<<"$report" || true)
  valid=$(grep -c 'Signature Validation: Signature is Valid\.' <<<"$report" || true)
  [ "$found" = "$expected" ] || problems+=("pdfsig finds $found signatures, $expected expected")
  [ "$valid" = "$expected" ] || problems+=("pdfsig finds $valid valid signatures of $expected")
  last=$(awk '/^Signature #/ { block = "" } { block = block $0 "\n" } END { printf "%s", block }' \
    <<<"$report")
  grep -q 'Total document signed' <<<"$last" ||
    problems+=("pdfsig: the last signature does not cover the whole document")

  # mutool: every signature valid, the earlier ones "with edits since signing" (the later
  # signatures' updates), the last one over an unchanged document.
  mutool_report=$(mutool sign -v "$signed" 2>&1) || problems+=("mutool sign -v failed")
  mutool_found=$(grep -c '^Verifying signature' <<<"$mutool_report" || true)
  mutool_unchanged=$(grep -c 'The document is unchanged since signing\.' <<<"$mutool_report" || true)
  mutool_edited=$(grep -c 'The signature is valid but there have been edits since signing\.' \
    <<<"$mutool_report" || true)
  [ "$mutool_found" = "$expected" ] ||
    problems+=("mutool finds $mutool_found signatures, $expected expected")
  [ "$mutool_unchanged" = 1 ] && [ "$((mutool_unchanged + mutool_edited))" = "$expected" ] ||
    problems+=("mutool: not every signature valid with only the last over an unchanged document")

  check=$(qpdf --check "$signed" 2>&1) || problems+=("qpdf --check failed")

  checked=$((checked + 1))
  if [ "${#problems[@]}" -ne 0 ]; then
    failed=$((failed + 1))
    echo "FAILED $name:"
    printf '    %s\n' "${problems[@]}"
    printf '%s\n' "$report" "$mutool_report" "${check:-}" | sed 's/^/      | /'
  fi
done
if [ "$checked" -eq 0 ]; then
  echo "verify-pdfs: no signed PDF in $dir (did the Windows PDF tests run?)"
  exit 1
fi
echo "verify-pdfs: $checked PDFs signed under Wine checked by pdfsig, mutool and qpdf --check," \
  "$failed failed"
[ "$failed" -eq 0 ]
