#pragma once

// Finding one page of a document already open, by the /Count of each node of its page tree
// rather than across every page, with the boxes and rotation it inherits.

#include "pdf/pdf_inspection.hpp"

#include <qpdf/QPDF.hh>

#include <optional>

namespace quorvel::pdf_detail {

// pdf_page_geometry on a document already open; throws what qpdf throws.
std::optional<PdfPageGeometry> page_geometry(QPDF& pdf, int page);

}  // namespace quorvel::pdf_detail
