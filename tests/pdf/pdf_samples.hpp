#pragma once

// PDFs made by the tests: hand-written files with exact cross-reference tables (for what no tool
// writes), and the same files rewritten by the qpdf command (object streams, linearised).

#include "core/bytes.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvel::test {

// A PDF written object by object, with a correct cross-reference table.
class PdfWriter {
public:
    // Object `number` (generation 0) with `body` (the text between "obj" and "endobj").
    void object(int number, std::string body);
    // The whole file: header, objects in number order, a table, and a trailer holding
    // `trailer_entries` besides /Size (e.g. "/Root 1 0 R").
    std::string file(const std::string& trailer_entries) const;

private:
    std::map<int, std::string> objects_;
};

// A plain file of `pages` pages (US Letter, "Pagina n" on each), catalog 1, page tree 2, and
// an /Info dictionary with /ID. `catalog_extra` goes into the catalog; `extra_objects` are added.
std::string plain_pdf(int pages = 1, const std::string& catalog_extra = {},
                      const std::map<int, std::string>& extra_objects = {});

// An incremental update appended to `file`, rewriting or adding `objects` (number → body),
// with a table and /Prev.
std::string append_update(const std::string& file, const std::map<int, std::string>& objects);

// Runs the qpdf command on `input` with `options` and returns the file it writes.
std::string qpdf_rewrite(const std::string& input, const std::string& options);

Bytes to_bytes(const std::string& text);
std::string to_text(ByteView bytes);

}  // namespace quorvel::test
