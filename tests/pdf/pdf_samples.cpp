/*
 * Builds sample PDFs in memory as strings, either byte by byte or by passing a finished file
 * through qpdf. The hand-written path appends object bodies, notes the offset at which each one
 * lands, and then prints those offsets as a cross-reference table whose own position closes the
 * file, so nothing may be inserted ahead of an object once its offset is taken. Fixed object
 * numbers tie the pieces together: 1 is the catalog, 2 the page tree, 3 the /Info dictionary, 4
 * the font and 5 the first page. The hand-written files share a constant /ID, so the same input
 * gives the same bytes.
 */
#include "pdf_samples.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace quorvel::test {

namespace {

// Reads the offset after the last "startxref", which belongs to the newest revision. The 9 skips
// the keyword, and stoul skips the line break before the digits. The file must contain the
// keyword.
std::size_t last_startxref_of(const std::string& file) {
    const std::size_t at = file.rfind("startxref");
    return std::stoul(file.substr(at + 9));
}

// Prints one subsection for each unbroken run of object numbers, since a subsection header can
// only state a first number and a count. Offsets for 0 to 4 and 6 to 8 give the headers "0 5" and
// "6 3".
std::string xref_table(const std::map<int, std::size_t>& offsets) {
    std::string out = "xref\n";
    for (auto it = offsets.begin(); it != offsets.end();) {
        auto end = it;
        int count = 0;
        while (end != offsets.end() && end->first == it->first + count) {
            ++end;
            ++count;
        }
        out += std::to_string(it->first) + " " + std::to_string(count) + "\n";
        for (; it != end; ++it) {
            char line[32];
            // Each entry must be exactly 20 bytes, because readers jump to an entry by
            // multiplying: 10 digits, a space, 5 digits, a space, the letter, a space and the line
            // feed. Object 0 is the head of the free list, hence 65535 and 'f'.
            std::snprintf(line, sizeof line, "%010zu %05d %c \n", it->second,
                          it->first == 0 ? 65535 : 0, it->first == 0 ? 'f' : 'n');
            out += line;
        }
    }
    return out;
}

const char* const HEADER = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
const char* const ID =
    "/ID [<00112233445566778899AABBCCDDEEFF> <00112233445566778899AABBCCDDEEFF>]";

// Refers to the page tree as object 2 and the font as object 4, so a file using this body must
// define both under those numbers.
std::string page_body(const std::string& extra, int content) {
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 "
           "R >> >> /Contents " +
           std::to_string(content) + " 0 R " + extra + " >>";
}

std::string content_body(int page) {
    const std::string content =
        "BT /F1 24 Tf 72 700 Td (Pagina " + std::to_string(page) + ") Tj ET";
    // /Length counts the content alone; the line break before "endstream" is not part of it.
    return "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "\nendstream";
}

}  // namespace

// A second body for the same number replaces the first.
void PdfWriter::object(int number, std::string body) {
    objects_[number] = std::move(body);
}

// /Size is the highest number plus one, gaps included: objects 1 to 6 and 20 to 22 give 23, with
// subsections "0 7" and "20 3".
std::string PdfWriter::file(const std::string& trailer_entries) const {
    std::string out = HEADER;
    std::map<int, std::size_t> offsets{{0, 0}};
    int size = 1;
    for (const auto& [number, body] : objects_) {
        offsets[number] = out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
        size = std::max(size, number + 1);
    }
    // Taken before the table is appended, because startxref must point at the word "xref".
    const std::size_t at = out.size();
    out += xref_table(offsets);
    out += "trailer\n<< /Size " + std::to_string(size) + " " + trailer_entries +
           " >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    return out;
}

std::string plain_pdf(const PlainPdf& options) {
    PdfWriter writer;
    writer.object(1, "<< /Type /Catalog /Pages 2 0 R " + options.catalog_extra + " >>");
    writer.object(3, "<< /Producer (quorvel tests) >>");
    writer.object(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string kids;
    for (int page = 1; page <= options.pages; ++page) {
        const int number = plain_page_object(page);
        writer.object(number, page_body(page == 1 ? options.first_page_extra : "", number + 1));
        writer.object(number + 1, content_body(page));
        kids += std::to_string(number) + " 0 R ";
    }
    // The page tree can only be set once the loop has gathered the kids; the map still writes it
    // as the second object.
    writer.object(
        2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(options.pages) + " >>");
    // Extras come last, so one that reuses a number above replaces that object.
    for (const auto& [number, body] : options.extra_objects) {
        writer.object(number, body);
    }
    return writer.file(std::string("/Root 1 0 R /Info 3 0 R ") + ID);
}

// Object 5 is left out of the classic table, and only the stream named by /XRefStm tells where it
// is. A reader that ignores that key finds no page.
std::string hybrid_pdf() {
    std::string out = HEADER;
    std::map<int, std::size_t> offsets{{0, 0}};
    const auto add = [&](int number, const std::string& body) {
        offsets[number] = out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    };
    add(1, "<< /Type /Catalog /Pages 2 0 R >>");
    add(2, "<< /Type /Pages /Kids [5 0 R] /Count 1 >>");
    add(3, "<< /Producer (quorvel tests, hybrid) >>");
    add(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    add(6, content_body(1));
    // Object 5, the page, only in the object stream 7.
    const std::string page = page_body("", 6);
    const std::string header = "5 0 ";
    add(7, "<< /Type /ObjStm /N 1 /First " + std::to_string(header.size()) + " /Length " +
               std::to_string(header.size() + page.size()) + " >>\nstream\n" + header + page +
               "\nendstream");
    // The cross-reference stream 8: object 5 is the first (index 0) in stream 7.
    const std::string entry{'\x02', '\x00', '\x07', '\x00'};
    const std::size_t stream_at = out.size();
    out += "8 0 obj\n<< /Type /XRef /Size 9 /W [1 2 1] /Index [5 1] /Length " +
           std::to_string(entry.size()) + " >>\nstream\n" + entry + "\nendstream\nendobj\n";
    offsets[8] = stream_at;
    const std::size_t at = out.size();
    out += xref_table(offsets);
    out += "trailer\n<< /Size 9 /Root 1 0 R /Info 3 0 R /XRefStm " + std::to_string(stream_at) +
           " " + ID + " >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    return out;
}

std::string pdf_with_empty_field() {
    PlainPdf options;
    options.catalog_extra = "/AcroForm 21 0 R";
    options.first_page_extra = "/Annots 22 0 R";
    options.extra_objects = {
        {20,
         "<< /FT /Sig /T (Contratante) /Type /Annot /Subtype /Widget /F 4 /P 5 0 R "
         "/Rect [72 72 272 122] >>"},
        {21, "<< /Fields [20 0 R] >>"},
        {22, "[20 0 R]"},
    };
    return plain_pdf(options);
}

// Offsets count from the start of the whole file, since `out` begins as a copy of it. The new
// trailer names objects 1 and 3 again, so `file` must use them as catalog and /Info.
std::string append_update(const std::string& file, const std::map<int, std::string>& objects) {
    std::string out = file;
    std::map<int, std::size_t> offsets;
    int size = 0;
    for (const auto& [number, body] : objects) {
        offsets[number] = out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
        size = std::max(size, number + 1);
    }
    // /Size must not shrink: replacing object 3 alone would give 4, but a one-page plain file
    // already says 7, so 7 stays.
    size = std::max(size, std::stoi(file.substr(file.rfind("/Size ") + 6)));
    const std::size_t at = out.size();
    out += xref_table(offsets);
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Info 3 0 R " + ID +
           " /Prev " + std::to_string(last_startxref_of(file)) + " >>\nstartxref\n" +
           std::to_string(at) + "\n%%EOF\n";
    return out;
}

namespace {

std::string written(QPDFWriter& writer) {
    writer.write();
    const auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

}  // namespace

std::string rewrite(const std::string& input, Layout layout) {
    QPDF pdf;
    pdf.processMemoryFile("sample", input.data(), input.size());
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setStaticID(true);
    // The two conditions each exclude one layout, so linearised_object_streams passes both and
    // gets both settings.
    if (layout != Layout::linearised) {
        writer.setObjectStreamMode(qpdf_o_generate);
    }
    if (layout != Layout::object_streams) {
        writer.setLinearization(true);
    }
    return written(writer);
}

std::string encrypt(const std::string& input, const std::string& user_password,
                    const std::string& owner_password) {
    QPDF pdf;
    pdf.processMemoryFile("sample", input.data(), input.size());
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.setStaticID(true);
    // The flags grant everything except other modifications (the single false); printing is full
    // and the metadata is encrypted as well.
    writer.setR6EncryptionParameters(user_password.c_str(), owner_password.c_str(), true, true,
                                     true, true, true, false, qpdf_r3p_full, true);
    return written(writer);
}

Bytes to_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string to_text(ByteView bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace quorvel::test
