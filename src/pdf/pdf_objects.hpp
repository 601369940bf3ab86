#pragma once

// Helpers shared by the PDF layer's sources: opening a document with qpdf over the caller's buffer,
// and writing PDF syntax (text strings, dates, object text) for the incremental update.

#include "core/bytes.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A qpdf reading of a buffer, and which buffer it read.
struct PdfReading {
    std::unique_ptr<QPDF> pdf;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

}  // namespace quorvel

namespace quorvel::pdf_detail {

// A qpdf reader over `bytes` (not copied: the buffer must outlive it), warnings kept rather than
// printed. Throws what qpdf throws.
std::unique_ptr<QPDF> open_pdf(ByteView bytes, bool attempt_recovery);

// The reading an inspection of exactly `bytes` kept, or else a new one (held in `fresh`).
QPDF& reading_of(const std::shared_ptr<const PdfReading>& kept, ByteView bytes,
                 std::unique_ptr<QPDF>& fresh);

// A PDF text string: a literal string with escapes when `utf8` is ASCII, otherwise UTF-16BE with
// its byte-order mark, in hex. Invalid UTF-8 sequences become U+FFFD.
std::string text_string(std::string_view utf8);

// "(D:YYYYMMDDHHmmSS+00'00')" for /M.
std::string date_string(std::chrono::sys_seconds instant);

// "n g R".
std::string reference(int number, int generation = 0);

// The dictionary's entries as qpdf reads them, written back as PDF syntax: indirect values as
// references, direct ones in full; keys in `replaced` are left out (the caller writes them).
std::string dictionary_entries(QPDFObjectHandle dictionary,
                               const std::vector<std::string>& replaced);

// The array's items as PDF syntax, indirect ones as references, separated by blanks.
std::string array_items(QPDFObjectHandle array);

// A dictionary key or value read as an integer, when it is one (reals are not).
bool integer_value(QPDFObjectHandle value, long long& out);

}  // namespace quorvel::pdf_detail
