#pragma once

// PDFs made by the tests: hand-written files with exact cross-reference tables (for what no tool
// writes: hybrid files, earlier updates, prepared signature fields, certified files), and the
// same files rewritten by the qpdf library (object streams, linearised, encrypted).

#include "core/bytes.hpp"

#include <map>
#include <string>

namespace quorvel::test {

// A PDF written object by object, with a correct cross-reference table.
class PdfWriter {
public:
    // Object `number` (generation 0) with `body` (the text between "obj" and "endobj").
    void object(int number, std::string body);
    // The whole file: header, objects in number order, a table, and a trailer holding
    // `trailer_entries` besides /Size.
    std::string file(const std::string& trailer_entries) const;

private:
    std::map<int, std::string> objects_;
};

// A plain file: catalog 1, page tree 2, /Info 3, font 4, then page n as object 3 + 2n and its
// content 4 + 2n ("Pagina n" in Helvetica, US Letter); /ID in the trailer. Objects from 20 on are
// free for `extra_objects`.
struct PlainPdf {
    int pages = 1;
    std::string catalog_extra;     // further entries of the catalog
    std::string first_page_extra;  // further entries of the first page
    std::map<int, std::string> extra_objects;
};
std::string plain_pdf(const PlainPdf& options = {});
inline std::string plain_pdf(int pages) {
    PlainPdf options;
    options.pages = pages;
    return plain_pdf(options);
}

// Object number of page n of plain_pdf.
inline int plain_page_object(int page) {
    return 3 + 2 * page;
}

// A plain one-page file whose page (object 5) lives in an object stream that a cross-reference
// stream names, the table and its /XRefStm beside it: a hybrid file.
std::string hybrid_pdf();

// A one-page file with an empty signature field "Contratante" (object 20, its own widget,
// with a rectangle) in an indirect form (object 21), the page's /Annots an indirect array
// (object 22).
std::string pdf_with_empty_field();

// An incremental update appended to `file`, rewriting or adding `objects` (number → body),
// with a table and /Prev.
std::string append_update(const std::string& file, const std::map<int, std::string>& objects);

// `input` rewritten by the qpdf library: with object streams (and so a cross-reference stream),
// linearised.
enum class Layout { object_streams, linearised, linearised_object_streams };
std::string rewrite(const std::string& input, Layout layout);
// `input` encrypted (AES-256) by the qpdf library; an empty user password opens it for reading.
std::string encrypt(const std::string& input, const std::string& user_password,
                    const std::string& owner_password);

Bytes to_bytes(const std::string& text);
std::string to_text(ByteView bytes);

}  // namespace quorvel::test
