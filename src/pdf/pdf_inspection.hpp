#pragma once

// What the agent needs to know of a PDF before it asks the person to sign it: whether it can be
// signed at all, how many pages it has, its signature fields, and what the incremental update
// that carries a new signature must refer to. Read with qpdf, from the caller's buffer (never
// copied), without walking the whole page tree.

#include "core/bytes.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The first 1 024 bytes hold "%PDF-".
bool has_pdf_header(ByteView bytes);

// A rectangle in a page's default user space, in points.
// A parsed document kept with the facts read from it (defined in the PDF layer's sources).
struct PdfReading;

struct PdfRectangle {
    double llx = 0;
    double lly = 0;
    double urx = 0;
    double ury = 0;
};

// A signature field of the document's form (/FT /Sig), by its fully qualified name.
struct PdfSignatureField {
    std::string name;        // the partial names joined by "." (PDF text decoded to UTF-8)
    bool is_signed = false;  // it has a /V
    int object_number = 0;   // the field's own indirect object (its widget may be the same one)
    int generation = 0;
};

struct PdfInspection {
    int page_count = 0;  // the page tree root's /Count
    // The signature fields in the order the form lists them, and whether any of them is signed.
    std::vector<PdfSignatureField> signature_fields;
    bool has_signatures = false;
    // The /P of the document's certification (the DocMDP reference of its signature), when it
    // has one: 1 forbids every change, 2 allows form filling and signatures, 3 also annotations.
    std::optional<int> docmdp_permission;

    // Facts the incremental update needs.
    bool xref_is_stream = false;  // the last cross-reference section is a stream
    std::size_t startxref = 0;    // the offset the file's last "startxref" names (/Prev)
    int next_object_number = 0;   // the trailer's /Size
    int root_object_number = 0;   // the catalog
    int root_generation = 0;
    std::optional<int> info_object_number;  // /Info, kept in the new trailer
    int info_generation = 0;
    std::string id_first_hex;  // /ID's first string in hex, kept; empty without /ID
    std::string id_second_hex;

    // The reading these facts came from, so that the update does not parse the file again: used
    // only for the same buffer (its address and size), and by one thread at a time.
    std::shared_ptr<const PdfReading> reading;
};

// Reads `bytes` as a PDF. Throws:
// - InvalidDocumentError(pdf_invalid): no "%PDF-" in the first 1 024 bytes, or the parser cannot
//   read the file;
// - InvalidDocumentError(pdf_damaged): the parser reads it only by rebuilding its cross-reference
//   table;
// - InvalidDocumentError(pdf_encrypted): encrypted, with a user or only an owner password;
// - DocumentLockedError: certified with /P 1.
// Never throws anything else for any input.
PdfInspection inspect_pdf(ByteView bytes);

// The CropBox (else MediaBox, inherited through the page tree) and /Rotate of page `page`
// (1-based) of the same bytes; nullopt when there is no such page. Walks down the page tree by
// the /Count of each node, not across every page.
struct PdfPageGeometry {
    PdfRectangle box;
    int rotate = 0;
    int object_number = 0;
    int generation = 0;
};
std::optional<PdfPageGeometry> pdf_page_geometry(ByteView bytes, int page);

}  // namespace quorvel
