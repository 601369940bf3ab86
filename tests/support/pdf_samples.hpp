#pragma once

// PDFs made at test time, as different producers write them (Ghostscript, qpdf with and without
// object and cross-reference streams, linearised) and by hand for the shapes no tool writes on
// demand (an earlier incremental update, a hybrid file, an empty signature field, a certification
// that forbids changes, a damaged cross-reference table). Nothing binary is kept in the tree.

#include "core/bytes.hpp"
#include "support/test_pki.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::test {

struct PdfSample {
    std::string name;  // usable as a test name
    Bytes bytes;
};

// A few pages of text printed by Ghostscript's pdfwrite (a cross-reference table). Throws with
// gs's output when it fails.
Bytes ghostscript_pdf(const std::filesystem::path& work_dir, int pages);

// `source` rewritten by `qpdf <options>`; throws with qpdf's output when it fails.
Bytes qpdf_rewrite(const std::filesystem::path& work_dir, ByteView source,
                   const std::string& options);

// One page with one line of text, a cross-reference table and an /ID; the base of the others.
Bytes hand_written_pdf();
// hand_written_pdf followed by an incremental update that changes the page's text and adds /Info.
Bytes pdf_with_incremental_update();
// A hybrid file: a table for readers of PDF 1.4 and, through the trailer's /XRefStm, a
// cross-reference stream for an object (the font) kept in an object stream.
Bytes hybrid_pdf();
// An empty signature field named `field_name` (/FT /Sig without /V) whose widget is on page 1.
Bytes pdf_with_empty_signature_field(const std::string& field_name);
// `document` with its empty signature field `field_object` signed by mupdf (`mutool sign`) with a
// PKCS#12 file of `signer` and the shared test PKI's chain: an adbe.pkcs7.detached signature with
// a signing-time, made by another program. Throws with mutool's output when it fails.
Bytes signed_by_mupdf(const std::filesystem::path& work_dir, ByteView document, int field_object,
                      const Issued& signer);
// One page whose CropBox is inset from its MediaBox and that is shown rotated by 90 degrees.
Bytes rotated_cropped_pdf();

// The ones the agent refuses.
// Encrypted by qpdf with AES-256; an empty user password gives a file with only an owner password.
Bytes encrypted_pdf(const std::filesystem::path& work_dir, ByteView source,
                    const std::string& user_password, const std::string& owner_password);
// Certified with DocMDP /P 1 (the catalog's /Perms /DocMDP names a signature whose reference
// forbids every change; the signature itself is not valid, which the refusal must not need).
Bytes certified_no_changes_pdf();
// hand_written_pdf with every cross-reference offset wrong, so a reader must rebuild the table.
Bytes damaged_xref_pdf();
// `source` without its last `cut` bytes.
Bytes truncated_pdf(ByteView source, std::size_t cut);
// Text that is not a PDF, and a PDF whose "%PDF-" starts only after the first 1 024 bytes.
Bytes not_a_pdf();
Bytes pdf_header_too_late();

// The files every signature must work on, by producer.
std::vector<PdfSample> signable_pdf_samples(const std::filesystem::path& work_dir);

}  // namespace quorvel::test
