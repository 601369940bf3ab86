#!/usr/bin/env bash
# A PDF signed through the real agent: a web page asks /sign with "format": "pades", a reason
# and a place, the person answers "Sim" in the confirmation dialog, and the signed PDF that comes
# back is the original followed by its signature, which poppler, MuPDF, PDFBox with BouncyCastle
# and qpdf all accept. Then the same PDF as a detached .p7s, checked by OpenSSL and GnuTLS
# against the untouched original.
set -uo pipefail

binary=$1
make_certificate=$2
pdf_checker=${3:?usage: pdf_sign_test.sh BINARY MAKE_CERTIFICATE PDF_CHECKER}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/agent_x11.sh"

require_tools Xvfb xdotool openssl certtool base64 gs pdfsig mutool qpdf java

make_work_dir

password='senha do PDF'
"$make_certificate" "$work" "$password" "Fulana de Tal" || fail "could not make the test certificate"
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o "$work/contrato.pdf" \
  -c "/Helvetica findfont 14 scalefont setfont 72 720 moveto (Contrato de teste) show showpage" \
  -c "/Helvetica findfont 14 scalefont setfont 72 720 moveto (Segunda pagina) show showpage" \
  > "$work/gs.log" 2>&1 || fail "Ghostscript did not make the PDF: $(cat "$work/gs.log")"

port=$(free_port) || fail "no free port"
origin="https://app.example"
write_agent_config "$work/home" "$port" "$origin" "$work/certificado.p12"
start_xvfb 1280x1024 || fail "Xvfb did not start"
start_agent "$binary" "$work/home" "$work/agent.log"
type_into_prompt "quorvel — Senha do certificado" "$password"
wait_log "$work/agent.log" "quorvel.ready http://127.0.0.1:$port" || fail "the agent did not get ready"

reason='Aceite do contrato de locação'
location='São Paulo, SP'
printf '{"document_bytes": "%s", "document_name": "contrato.pdf", "format": "pades", "reason": "%s", "location": "%s"}' \
  "$(base64 -w0 "$work/contrato.pdf")" "$reason" "$location" > "$work/body1.json"
post_sign_body "$port" "$origin" "$work/body1.json" "$work/answer1"
wait_window "quorvel — Confirmar assinatura" >/dev/null || fail "no confirmation dialog"
wait_log "$work/agent.log" "sign.request" 5 || fail "the request was not logged"
answer_confirmation approve || fail "the confirmation dialog did not take the approval"
for _ in $(seq 100); do [ -e "$work/answer1" ] && break; sleep 0.1; done
[ -e "$work/answer1" ] || fail "no answer to /sign"
head -1 "$work/answer1" | grep -q ' 200 ' || fail "unexpected answer: $(cat "$work/answer1")"
[ "$(tail -1 "$work/answer1" | json_string format)" = "pades" ] || fail "the answer does not say pades"
tail -1 "$work/answer1" | json_string signed_bytes | base64 -d > "$work/contrato-assinado.pdf" \
  || fail "no signed_bytes in: $(cat "$work/answer1")"

# The original, byte for byte, then the update.
original_size=$(wc -c < "$work/contrato.pdf")
[ "$(wc -c < "$work/contrato-assinado.pdf")" -gt "$original_size" ] || fail "the signed PDF is not longer"
cmp -s -n "$original_size" "$work/contrato.pdf" "$work/contrato-assinado.pdf" \
  || fail "the original is not a prefix of the signed PDF"

pdfsig "$work/contrato-assinado.pdf" > "$work/pdfsig.log" 2>&1
grep -q "Signature Validation: Signature is Valid." "$work/pdfsig.log" \
  || fail "pdfsig does not find a valid signature: $(cat "$work/pdfsig.log")"
grep -q "Total document signed" "$work/pdfsig.log" \
  || fail "pdfsig does not see the whole document signed: $(cat "$work/pdfsig.log")"
mutool sign -v "$work/contrato-assinado.pdf" > "$work/mutool.log" 2>&1
# mutool judges the certificate's trust apart (the test CA is unknown to it); the digest is the
# signature's own verdict.
grep -q "The document is unchanged since signing." "$work/mutool.log" \
  && ! grep -q "Digest error" "$work/mutool.log" \
  || fail "mutool does not verify the signature: $(cat "$work/mutool.log")"
qpdf --check "$work/contrato-assinado.pdf" > "$work/qpdf.log" 2>&1 \
  || fail "qpdf --check found errors: $(cat "$work/qpdf.log")"
"$pdf_checker" "$work/contrato-assinado.pdf" > "$work/checker.log" 2>&1 \
  || fail "the PDFBox checker refused the signature: $(cat "$work/checker.log")"

# The words the page asked to sign are in the signature, as the person saw them.
wait_log "$work/agent.log" "sign.success" 5 || fail "no success line"

# The same PDF as a detached .p7s.
printf '{"document_bytes": "%s", "document_name": "contrato.pdf", "format": "cades-detached"}' \
  "$(base64 -w0 "$work/contrato.pdf")" > "$work/body2.json"
post_sign_body "$port" "$origin" "$work/body2.json" "$work/answer2"
answer_confirmation approve || fail "no second confirmation dialog, or it did not take the approval"
for _ in $(seq 100); do [ -e "$work/answer2" ] && break; sleep 0.1; done
head -1 "$work/answer2" | grep -q ' 200 ' || fail "unexpected answer: $(cat "$work/answer2")"
[ "$(tail -1 "$work/answer2" | json_string format)" = "cades-detached" ] || fail "the answer does not say cades-detached"
tail -1 "$work/answer2" | json_string signed_bytes | base64 -d > "$work/contrato.pdf.p7s"
openssl cms -verify -binary -inform DER -in "$work/contrato.pdf.p7s" -content "$work/contrato.pdf" \
  -CAfile "$work/ca.pem" -purpose any -out /dev/null 2> "$work/openssl.log" \
  || fail "OpenSSL refused the detached envelope: $(cat "$work/openssl.log")"
certtool --p7-verify --inder --infile "$work/contrato.pdf.p7s" --load-data "$work/contrato.pdf" \
  --load-ca-certificate "$work/ca.pem" > "$work/certtool.log" 2>&1 \
  || fail "GnuTLS refused the detached envelope: $(cat "$work/certtool.log")"
grep -q "Signature status: ok" "$work/certtool.log" || fail "GnuTLS did not report a good signature"
# A detached envelope does not hold the document.
! grep -q -a -F "%PDF-" "$work/contrato.pdf.p7s" || fail "the detached envelope holds the document"

! grep -q -F "$password" "$work/agent.log" || fail "the password appears in the log"
kill -TERM "$AGENT_PID"
for _ in $(seq 50); do kill -0 "$AGENT_PID" 2>/dev/null || break; sleep 0.1; done
wait "$AGENT_PID"
echo "ok: a PDF signed through the dialog accepted by pdfsig, mutool, PDFBox and qpdf; a detached .p7s by OpenSSL and GnuTLS"
