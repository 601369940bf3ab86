#include "support/pdf_samples.hpp"

#include "support/shell.hpp"
#include "support/test_pki.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>

namespace quorvel::test {

namespace {

// A PDF written object by object; each cross-reference section lists the objects written since
// the previous one.
class PdfWriter {
public:
    explicit PdfWriter(std::string start = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n")
        : text_(std::move(start)) {}

    void object(int number, const std::string& body) {
        pending_[number] = text_.size();
        text_ += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }

    // A stream object with an uncompressed body.
    void stream(int number, const std::string& dictionary_entries, const std::string& data) {
        object(number, "<< " + dictionary_entries + " /Length " + std::to_string(data.size()) +
                           " >>\nstream\n" + data + "\nendstream");
    }

    // The table of the pending objects (with the free head 0 when `with_free_head`), its trailer
    // and startxref. `shift` is added to every offset, to write a wrong table on purpose. Returns
    // where the table starts.
    std::size_t table(const std::string& trailer_entries, bool with_free_head = true,
                      long shift = 0, const std::map<int, bool>& free_objects = {}) {
        const std::size_t at = text_.size();
        std::map<int, std::optional<std::size_t>> entries;
        if (with_free_head) {
            entries[0] = std::nullopt;
        }
        for (const auto& [number, offset] : pending_) {
            entries[number] = offset;
        }
        for (const auto& [number, is_free] : free_objects) {
            if (is_free) {
                entries[number] = std::nullopt;
            }
        }
        text_ += "xref\n";
        for (auto it = entries.begin(); it != entries.end();) {
            auto end = it;
            int count = 0;
            while (end != entries.end() && end->first == it->first + count) {
                ++end;
                ++count;
            }
            text_ += std::to_string(it->first) + " " + std::to_string(count) + "\n";
            for (; it != end; ++it) {
                char line[21];
                if (it->second) {
                    std::snprintf(line, sizeof line, "%010ld 00000 n \n",
                                  static_cast<long>(*it->second) + shift);
                } else {
                    std::snprintf(line, sizeof line, "%010d %05d f \n", 0,
                                  it->first == 0 ? 65535 : 0);
                }
                text_ += line;
            }
        }
        text_ += "trailer\n<< " + trailer_entries + " >>\nstartxref\n" + std::to_string(at) +
                 "\n%%EOF\n";
        pending_.clear();
        return at;
    }

    std::size_t size() const { return text_.size(); }
    std::size_t offset_of(int number) const { return pending_.at(number); }
    void forget_pending() { pending_.clear(); }

    Bytes bytes() const { return Bytes(text_.begin(), text_.end()); }

private:
    std::string text_;
    std::map<int, std::size_t> pending_;
};

const std::string id_entry =
    "/ID [<5155F2D1A0C64E7B9F1C2D3E4F506172> <5155F2D1A0C64E7B9F1C2D3E4F506172>]";

std::string text_page(const std::string& line) {
    return "BT /F1 14 Tf 72 720 Td (" + line + ") Tj ET";
}

// Objects 1 to 5 of a one-page document: catalog, pages, page, content and font.
void one_page(PdfWriter& pdf, const std::string& catalog_extra = "",
              const std::string& page_extra = "", bool with_font = true) {
    pdf.object(1, "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>");
    pdf.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    pdf.object(3,
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
               "/Resources << /Font << /F1 5 0 R >> >> " +
                   page_extra + " >>");
    pdf.stream(4, "", text_page("Contrato de teste"));
    if (with_font) {
        pdf.object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    }
}

Bytes run_tool(const std::filesystem::path& work_dir, ByteView input, const std::string& command) {
    const std::filesystem::path in = work_dir / "sample-in.pdf";
    const std::filesystem::path out = work_dir / "sample-out.pdf";
    write_file(in, input);
    std::filesystem::remove(out);
    const CommandOutput result =
        run_shell(command + " " + shell_quote(in.string()) + " " + shell_quote(out.string()));
    // qpdf exits 3 when it succeeded with warnings.
    if ((result.status != 0 && result.status != 3) || !std::filesystem::exists(out)) {
        throw std::runtime_error(command + " failed (" + std::to_string(result.status) +
                                 "): " + result.output);
    }
    return read_file(out);
}

}  // namespace

Bytes ghostscript_pdf(const std::filesystem::path& work_dir, int pages) {
    std::string postscript = "%!PS\n/Helvetica findfont 14 scalefont setfont\n";
    for (int page = 1; page <= pages; ++page) {
        postscript += "72 720 moveto (Contrato de teste, pagina " + std::to_string(page) +
                      ") show\n72 700 moveto (Clausula " + std::to_string(page) +
                      ": as partes concordam.) show\nshowpage\n";
    }
    const std::filesystem::path source = work_dir / "sample.ps";
    const std::filesystem::path out = work_dir / "sample-gs.pdf";
    write_file(source, as_bytes(postscript));
    const CommandOutput result =
        run_shell("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=" +
                  shell_quote(out.string()) + " " + shell_quote(source.string()));
    if (result.status != 0 || !std::filesystem::exists(out)) {
        throw std::runtime_error("gs failed: " + result.output);
    }
    return read_file(out);
}

Bytes qpdf_rewrite(const std::filesystem::path& work_dir, ByteView source,
                   const std::string& options) {
    return run_tool(work_dir, source, "qpdf " + options);
}

Bytes hand_written_pdf() {
    PdfWriter pdf;
    one_page(pdf);
    pdf.table("/Size 6 /Root 1 0 R " + id_entry);
    return pdf.bytes();
}

Bytes pdf_with_incremental_update() {
    PdfWriter pdf;
    one_page(pdf);
    const std::size_t first = pdf.table("/Size 6 /Root 1 0 R " + id_entry);
    pdf.stream(4, "", text_page("Contrato de teste, segunda versao"));
    pdf.object(6, "<< /Producer (Quorvel testes) /Title (Contrato revisto) >>");
    pdf.table("/Size 7 /Root 1 0 R /Info 6 0 R /Prev " + std::to_string(first) + " " + id_entry,
              false);
    return pdf.bytes();
}

Bytes hybrid_pdf() {
    PdfWriter pdf("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n");
    one_page(pdf, "", "", false);
    // The font lives only in object stream 6, which readers of PDF 1.4 do not know of: the table
    // marks 5 free and the stream at /XRefStm says where it is.
    const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    const std::string header = "5 0 ";
    pdf.stream(6, "/Type /ObjStm /N 1 /First " + std::to_string(header.size()), header + font);
    const std::string entry{'\x02', '\x00', '\x06', '\x00'};  // type 2, in stream 6, index 0
    const std::size_t xref_stream_at = pdf.size();
    pdf.stream(7, "/Type /XRef /Size 8 /W [1 2 1] /Index [5 1]", entry);
    pdf.table("/Size 8 /Root 1 0 R /XRefStm " + std::to_string(xref_stream_at) + " " + id_entry,
              true, 0, {{5, true}});
    return pdf.bytes();
}

Bytes pdf_with_empty_signature_field(const std::string& field_name) {
    PdfWriter pdf;
    one_page(pdf, "/AcroForm << /Fields [6 0 R] >>", "/Annots [6 0 R]");
    pdf.object(6, "<< /FT /Sig /T (" + field_name +
                      ") /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /F 132 /P 3 0 R >>");
    pdf.table("/Size 7 /Root 1 0 R " + id_entry);
    return pdf.bytes();
}

Bytes signed_by_mupdf(const std::filesystem::path& work_dir, ByteView document, int field_object,
                      const Issued& signer) {
    const std::filesystem::path p12 = work_dir / "mupdf-signer.p12";
    write_pkcs12(p12, signer, TestPki::shared(), {.password = std::string("senha")});
    const std::filesystem::path in = work_dir / "mupdf-in.pdf";
    const std::filesystem::path out = work_dir / "mupdf-out.pdf";
    write_file(in, document);
    std::filesystem::remove(out);
    const CommandOutput result =
        run_shell("mutool sign -s " + shell_quote(p12.string()) + " -P senha -o " +
                  shell_quote(out.string()) + " " + shell_quote(in.string()) + " " +
                  std::to_string(field_object));
    if (result.status != 0 || !std::filesystem::exists(out)) {
        throw std::runtime_error("mutool sign failed: " + result.output);
    }
    return read_file(out);
}

Bytes rotated_cropped_pdf() {
    PdfWriter pdf;
    one_page(pdf, "", "/CropBox [36 36 576 756] /Rotate 90");
    pdf.table("/Size 6 /Root 1 0 R " + id_entry);
    return pdf.bytes();
}

Bytes encrypted_pdf(const std::filesystem::path& work_dir, ByteView source,
                    const std::string& user_password, const std::string& owner_password) {
    return run_tool(work_dir, source,
                    "qpdf --encrypt " + shell_quote(user_password) + " " +
                        shell_quote(owner_password) + " 256 --modify=none --");
}

Bytes certified_no_changes_pdf() {
    PdfWriter pdf;
    one_page(pdf, "/AcroForm << /Fields [6 0 R] /SigFlags 3 >> /Perms << /DocMDP 7 0 R >>",
             "/Annots [6 0 R]");
    pdf.object(6,
               "<< /FT /Sig /T (Certificacao) /V 7 0 R /Type /Annot /Subtype /Widget "
               "/Rect [0 0 0 0] /F 132 /P 3 0 R >>");
    pdf.object(7,
               "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached "
               "/ByteRange [0 0 0 0] /Contents <" +
                   std::string(64, '0') +
                   "> /M (D:20260101120000Z) /Reference [<< /Type /SigRef "
                   "/TransformMethod /DocMDP /TransformParams << /Type /TransformParams "
                   "/P 1 /V /1.2 >> >>] >>");
    pdf.table("/Size 8 /Root 1 0 R " + id_entry);
    return pdf.bytes();
}

Bytes damaged_xref_pdf() {
    PdfWriter pdf;
    one_page(pdf);
    pdf.table("/Size 6 /Root 1 0 R " + id_entry, true, 7);
    return pdf.bytes();
}

Bytes truncated_pdf(ByteView source, std::size_t cut) {
    const std::size_t keep = source.size() > cut ? source.size() - cut : 0;
    return Bytes(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(keep));
}

Bytes not_a_pdf() {
    const std::string text = "Contrato de prestacao de servicos\nIsto e texto, nao um PDF.\n";
    return Bytes(text.begin(), text.end());
}

Bytes pdf_header_too_late() {
    const Bytes pdf = hand_written_pdf();
    Bytes out(1025, static_cast<std::uint8_t>(' '));
    out.insert(out.end(), pdf.begin(), pdf.end());
    return out;
}

std::vector<PdfSample> signable_pdf_samples(const std::filesystem::path& work_dir) {
    const Bytes ghostscript = ghostscript_pdf(work_dir, 3);
    std::vector<PdfSample> samples;
    samples.push_back({"ghostscript", ghostscript});
    samples.push_back(
        {"qpdf_table", qpdf_rewrite(work_dir, ghostscript, "--object-streams=disable")});
    samples.push_back(
        {"qpdf_xref_stream", qpdf_rewrite(work_dir, ghostscript, "--object-streams=generate")});
    samples.push_back({"qpdf_linearized", qpdf_rewrite(work_dir, ghostscript, "--linearize")});
    samples.push_back(
        {"qpdf_linearized_xref_stream",
         qpdf_rewrite(work_dir, ghostscript, "--linearize --object-streams=generate")});
    samples.push_back({"hand_written", hand_written_pdf()});
    samples.push_back({"incremental_update", pdf_with_incremental_update()});
    samples.push_back({"hybrid", hybrid_pdf()});
    samples.push_back({"rotated_cropped", rotated_cropped_pdf()});
    return samples;
}

}  // namespace quorvel::test
