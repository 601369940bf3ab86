#pragma once

// PDFs signed where pdfsig, mutool and qpdf cannot run (the Windows build under Wine), handed to
// the build machine's verifiers: tests/windows/verify-pdfs.sh checks each exported file there.

#include "core/bytes.hpp"

namespace quorvel::test {

// Writes `original`, `signed_file` and the number of signatures the latter holds into a folder of
// its own (named after the running test) under QUORVEL_PDF_EXPORT_DIR. Returns false, writing
// nothing, when that variable is not set (a run outside scripts/test-windows.sh).
bool export_for_verifiers(const Bytes& original, const Bytes& signed_file, int signatures);

}  // namespace quorvel::test
