#pragma once

// A PDF signed in place: the incremental update with a PAdES signature (CMS under PAdES AD-RB
// v1.3) made by a signer, for the service and for the sign-file tab.

#include "core/bytes.hpp"
#include "crypto/cades_sign.hpp"
#include "pdf/pdf_inspection.hpp"
#include "pdf/pdf_signature.hpp"
#include "signing/file_signing.hpp"

#include <memory>
#include <string>
#include <vector>

namespace quorvel {

class SignatureHistory;
class Signer;
class Stats;

// The signed file is the original followed by `update`.
struct SignedPdf {
    Bytes update;
    SigningInstant signing_instant;
    Bytes signed_sha256;  // SHA-256 of the whole signed file
};

// Signs `original` (already inspected) with `signer`. The caller's options give the reason,
// location, field, certification and mark; the signer's certificate gives /Name and the mark's
// lines, the clock /M, and the certificate and its chain the space reserved for the CMS. Throws
// what the signer throws, and InvalidRequestError for options the document refuses.
SignedPdf sign_pdf(ByteView original, const PdfInspection& inspection, PdfSignatureOptions options,
                   const std::shared_ptr<Signer>& signer);

// The lines of a visible mark: "Assinado digitalmente por <holder>", "CPF: …" or "CNPJ: …" where
// the certificate carries one, and the signing date and time.
std::vector<std::string> pdf_mark_lines(const std::shared_ptr<Signer>& signer,
                                        SigningInstant signing_instant);

// "<stem>-assinado.pdf" beside the source: "contrato.pdf" gives "contrato-assinado.pdf". When a
// file of that name exists, "<stem>-assinado (2).pdf" and so on: nothing is written over.
std::string pades_output_path(const std::string& source_path);

// The sign-file tab's PDF signature: the checks of sign_file_into_folder (without a folder), the
// PDF inspected, signed with `options`, and written beside the original (pades_output_path), never
// over it; the success recorded in `stats`. Refusals of the document come back as sign_failed with
// their SignerError.
// With `history`, recorded there as sign_file_into_folder does.
FileSigningOutcome sign_pdf_file_beside(const std::string& source, PdfSignatureOptions options,
                                        const std::shared_ptr<Signer>& signer, Stats& stats,
                                        SignatureHistory* history = nullptr);

}  // namespace quorvel
