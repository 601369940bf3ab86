#include "pdf_samples.hpp"

#include "support/shell.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

namespace quorvel::test {

namespace {

std::size_t last_startxref_of(const std::string& file) {
    const std::size_t at = file.rfind("startxref");
    return std::stoul(file.substr(at + 9));
}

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
            std::snprintf(line, sizeof line, "%010zu %05d %c \n", it->second,
                          it->first == 0 ? 65535 : 0, it->first == 0 ? 'f' : 'n');
            out += line;
        }
    }
    return out;
}

}  // namespace

void PdfWriter::object(int number, std::string body) {
    objects_[number] = std::move(body);
}

std::string PdfWriter::file(const std::string& trailer_entries) const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::map<int, std::size_t> offsets{{0, 0}};
    int size = 1;
    for (const auto& [number, body] : objects_) {
        offsets[number] = out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
        size = std::max(size, number + 1);
    }
    // Object 0 heads the free list; numbers without an object are left out of the table only
    // when the test wrote none (every sample here numbers its objects without gaps).
    const std::size_t at = out.size();
    out += xref_table(offsets);
    out += "trailer\n<< /Size " + std::to_string(size) + " " + trailer_entries +
           " >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    return out;
}

std::string plain_pdf(int pages, const std::string& catalog_extra,
                      const std::map<int, std::string>& extra_objects) {
    PdfWriter writer;
    writer.object(1, "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>");
    writer.object(3, "<< /Producer (quorvel tests) >>");
    writer.object(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    std::string kids;
    int next = 5;
    for (int page = 1; page <= pages; ++page) {
        const int page_number = next++;
        const int content_number = next++;
        const std::string content =
            "BT /F1 24 Tf 72 700 Td (Pagina " + std::to_string(page) + ") Tj ET";
        writer.object(page_number,
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                      "/Resources << /Font << /F1 4 0 R >> >> /Contents " +
                          std::to_string(content_number) + " 0 R >>");
        writer.object(content_number, "<< /Length " + std::to_string(content.size()) +
                                          " >>\nstream\n" + content + "\nendstream");
        kids += std::to_string(page_number) + " 0 R ";
    }
    writer.object(2,
                  "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (const auto& [number, body] : extra_objects) {
        writer.object(number, body);
    }
    return writer.file(
        "/Root 1 0 R /Info 3 0 R /ID [<00112233445566778899AABBCCDDEEFF> "
        "<00112233445566778899AABBCCDDEEFF>]");
}

std::string append_update(const std::string& file, const std::map<int, std::string>& objects) {
    std::string out = file;
    std::map<int, std::size_t> offsets;
    int size = 0;
    for (const auto& [number, body] : objects) {
        offsets[number] = out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
        size = std::max(size, number + 1);
    }
    const std::size_t old_size_at = file.rfind("/Size ");
    size = std::max(size, std::stoi(file.substr(old_size_at + 6)));
    const std::size_t at = out.size();
    out += xref_table(offsets);
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Info 3 0 R /Prev " +
           std::to_string(last_startxref_of(file)) + " >>\nstartxref\n" + std::to_string(at) +
           "\n%%EOF\n";
    return out;
}

std::string qpdf_rewrite(const std::string& input, const std::string& options) {
    TempDir dir;
    write_file(dir / "in.pdf", to_bytes(input));
    const CommandOutput result =
        run_shell("qpdf " + options + " " + shell_quote((dir / "in.pdf").string()) + " " +
                  shell_quote((dir / "out.pdf").string()) + " 2>&1");
    if (result.status != 0 && result.status != 3) {  // 3: written, with warnings
        throw std::runtime_error("qpdf " + options + ": " + result.output);
    }
    return to_text(read_file(dir / "out.pdf"));
}

Bytes to_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string to_text(ByteView bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace quorvel::test
