#pragma once

// The incremental update (ISO 32000-1 §7.5.6) that carries one new signature: the original bytes
// stay as they are, and the update adds or fills the signature field and its widget on the first
// page (or the page of its visible mark), the form with /SigFlags 3, and the signature dictionary
// with its /ByteRange and a /Contents space reserved for the CMS, which is placed last.

#include "core/bytes.hpp"
#include "pdf/pdf_inspection.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// Where a visible mark goes: page (1-based) and a rectangle in points in the page's default user
// space (origin at the lower left of its CropBox, before /Rotate).
struct PdfSignatureAppearance {
    int page = 1;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct PdfSignatureOptions {
    // /Name, /Reason and /Location of the signature dictionary (UTF-8 here; written as PDF text
    // strings, UTF-16BE with its byte-order mark where not ASCII); empty: left out.
    std::string signer_name;
    std::string reason;
    std::string location;
    // An existing empty signature field to sign; empty: a new field "Assinatura<n>".
    std::string field_name;
    // On a document without signatures: the DocMDP signature reference with /P 2.
    bool certify = true;
    // A visible mark; without it the widget has a zero rectangle.
    std::optional<PdfSignatureAppearance> appearance;
    // The lines the visible mark shows, top to bottom (ASCII and Latin-1 characters are drawn;
    // others are replaced).
    std::vector<std::string> appearance_lines;
    // /M.
    std::chrono::sys_seconds signing_time{};
    // Bytes of DER the /Contents space holds (its hex is twice as long).
    std::size_t contents_capacity = 16384;
};

// Checks the options against the document before anyone is asked (InvalidRequestError with the
// pdf_* messages: an unknown or signed field, a page that does not exist, a rectangle outside the
// page). `bytes` and `inspection` are the same document's.
void check_pdf_signature_options(ByteView bytes, const PdfInspection& inspection,
                                 const PdfSignatureOptions& options);

// The signed file is `original` followed by `update`; `update` holds the /Contents space, zero
// filled, until place_pdf_signature fills it.
struct PreparedPdfSignature {
    Bytes update;
    // /ByteRange [0 a b c] of the whole file: a = where "<" of /Contents is, b = just past its ">"
    // and c the rest; as offsets in the whole file.
    std::array<std::size_t, 4> byte_range{};
    // Where the hex digits start in `update`, and how many there are.
    std::size_t contents_hex_offset = 0;
    std::size_t contents_hex_length = 0;
};

// Writes the update. Throws InvalidRequestError for options check_pdf_signature_options refuses.
PreparedPdfSignature prepare_pdf_signature(ByteView original, const PdfInspection& inspection,
                                           const PdfSignatureOptions& options);

// SHA-256 of the bytes the byte range covers: the original and the update without /Contents.
Bytes pdf_byte_range_sha256(ByteView original, const PreparedPdfSignature& prepared);

// Writes the CMS into the reserved space, in upper-case hex, zero padded. Throws
// std::length_error when it does not fit.
void place_pdf_signature(PreparedPdfSignature& prepared, ByteView cms_der);

}  // namespace quorvel
