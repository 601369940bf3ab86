/*
 * Builds whole PDF files in memory, with the generators at the bottom feeding a PdfBuilder that
 * records the byte offset of each object as it is appended. The generators work out object numbers
 * by arithmetic before writing, so a page tree can name pages that come later in the file.
 * PdfBuilder then rejects a number that is out of range, used twice or never written, which
 * catches a layout formula that disagrees with the object count. Calls run in a fixed order:
 * construct, write each object once, then finish, which hands the buffer away and ends the
 * builder's use.
 */
#include "synthetic_pdf.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quorvel::bench {

namespace {

// splitmix64: a fixed seed gives the same files on every run, and random bytes keep an image
// from being anything a reader could shortcut.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Takes bytes from each word lowest first by shifting, so the result doesn't depend on the
    // host's byte order. A size that isn't a multiple of 8 drops the rest of the last word: 10
    // bytes use two words, and only 2 bytes of the second.
    void fill(std::uint8_t* data, std::size_t size) {
        for (std::size_t i = 0; i < size; i += 8) {
            const std::uint64_t word = next();
            for (std::size_t k = 0; k < 8 && i + k < size; ++k) {
                data[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
            }
        }
    }

private:
    std::uint64_t state_;
};

void append(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

std::string ref(int number) {
    return std::to_string(number) + " 0 R";
}

std::string hex_id(Random& random) {
    // Two 64-bit words give 32 hex digits, plus one byte for the terminator.
    char text[33];
    std::snprintf(text, sizeof text, "%016llX%016llX",
                  static_cast<unsigned long long>(random.next()),
                  static_cast<unsigned long long>(random.next()));
    return text;
}

// The creation date is a constant rather than the clock, since a changing date would make the
// files differ between runs.
constexpr std::string_view INFO =
    "<< /Producer (quorvel pades_bench) /CreationDate (D:20260101120000Z) >>";
constexpr std::string_view FONT =
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

// A few lines of text for page `page` (1-based), top down from y = 760.
std::string text_content(int page, int lines) {
    // The ' operator moves down by the leading (14 TL) before it shows its string, so line n has
    // its baseline at 760 - 14n: 746 for the first, 676 for the sixth. The text must hold no
    // unbalanced parentheses or backslashes, as nothing here escapes them.
    std::string content = "BT /F1 11 Tf 14 TL 72 760 Td\n";
    for (int line = 1; line <= lines; ++line) {
        content += "(Clausula " + std::to_string(line) + " da pagina " + std::to_string(page) +
                   ": as partes acordam o que segue, sem ressalvas.) '\n";
    }
    content += "ET\n";
    return content;
}

}  // namespace

// One slot more than the highest number, because object 0 is the head of the free list and is
// never written. The header takes the first 15 bytes, so no real offset is 0 and 0 can mean "not
// written yet". Its second line holds four bytes above 127, the usual sign to other tools that the
// file is binary.
PdfBuilder::PdfBuilder(int objects, std::size_t size_hint)
    : offsets_(static_cast<std::size_t>(objects) + 1, 0) {
    out_.reserve(size_hint);
    append(out_, "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
}

void PdfBuilder::begin(int number) {
    if (number < 1 || static_cast<std::size_t>(number) >= offsets_.size() ||
        offsets_[static_cast<std::size_t>(number)] != 0) {
        throw std::logic_error("object " + std::to_string(number) + " out of range or written");
    }
    offsets_[static_cast<std::size_t>(number)] = out_.size();
    append(out_, std::to_string(number) + " 0 obj\n");
}

void PdfBuilder::object(int number, std::string_view body) {
    begin(number);
    append(out_, body);
    append(out_, "\nendobj\n");
}

void PdfBuilder::stream(int number, std::string_view dictionary_entries, ByteView data) {
    begin(number);
    append(out_, "<< ");
    append(out_, dictionary_entries);
    // /Length counts the data alone; the newline before endstream is outside it.
    append(out_, " /Length " + std::to_string(data.size()) + " >>\nstream\n");
    out_.insert(out_.end(), data.begin(), data.end());
    append(out_, "\nendstream\nendobj\n");
}

Bytes PdfBuilder::finish(int root, int info) {
    const std::size_t xref = out_.size();
    append(out_, "xref\n0 " + std::to_string(offsets_.size()) + "\n0000000000 65535 f \n");
    char entry[32];
    for (std::size_t number = 1; number < offsets_.size(); ++number) {
        if (offsets_[number] == 0) {
            throw std::logic_error("object " + std::to_string(number) + " never written");
        }
        // A classic xref entry is exactly 20 bytes, since readers find entry n by multiplication:
        // 10 digits, space, 5 digits, space, "n", space, newline. Offsets must therefore fit in
        // ten digits.
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offsets_[number]);
        append(out_, std::string_view(entry, 20));
    }
    Random random(offsets_.size());
    const std::string id = hex_id(random);
    append(out_, "trailer\n<< /Size " + std::to_string(offsets_.size()) + " /Root " + ref(root) +
                     " /Info " + ref(info) + " /ID [<" + id + "> <" + id + ">] >>\nstartxref\n" +
                     std::to_string(xref) + "\n%%EOF\n");
    // A member isn't moved implicitly on return, so without std::move the whole buffer would be
    // copied.
    return std::move(out_);
}

Bytes make_image_pdf(int pages, double mib) {
    // Objects: 1 catalog, 2 pages, 3 info, then page, content and image for each page.
    constexpr int WIDTH = 256;
    // `pages` must be at least 1. For 120 pages and 30 MiB this gives 262144 bytes per image, so
    // the height rounds down to 341 rows of 768 bytes and the images total about 29.97 MiB.
    const auto image_size = static_cast<std::size_t>(mib * 1024 * 1024 / pages);
    const int height = std::max(1, static_cast<int>(image_size / (3 * WIDTH)));
    const std::size_t image_bytes = static_cast<std::size_t>(WIDTH) * 3 * height;
    const auto page_object = [](int page) { return 4 + 3 * (page - 1); };
    const int objects = 3 + 3 * pages;
    PdfBuilder pdf(objects, image_bytes * pages + 1024 * static_cast<std::size_t>(pages));

    pdf.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int page = 1; page <= pages; ++page) kids += ref(page_object(page)) + " ";
    pdf.object(2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>");
    pdf.object(3, INFO);

    // One generator runs through all the pages, so the image buffer is reused but refilled with
    // different bytes each time.
    Random random(30);
    Bytes image(image_bytes);
    for (int page = 1; page <= pages; ++page) {
        const int number = page_object(page);
        pdf.object(number, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents " +
                               ref(number + 1) + " /Resources << /XObject << /Im0 " +
                               ref(number + 2) + " >> /ProcSet [/PDF /ImageC] >> >>");
        const std::string content =
            "q 512 0 0 " + std::to_string(2 * height) + " 41 80 cm /Im0 Do Q\n";
        pdf.stream(number + 1, "", as_bytes(content));
        random.fill(image.data(), image.size());
        pdf.stream(number + 2,
                   "/Type /XObject /Subtype /Image /Width " + std::to_string(WIDTH) + " /Height " +
                       std::to_string(height) + " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                   image);
    }
    return pdf.finish(1, 3);
}

Bytes make_text_pdf(int pages, int links) {
    // Objects: 1 catalog, 2 root of the page tree, 3 info, 4 font, then one intermediate node per
    // 100 pages, then for each page: page, content, resources and its link annotations.
    constexpr int PER_NODE = 100;
    // Rounds up, so 250 pages need 3 nodes. With 2000 pages and 8 links there are 20 nodes, pages
    // start at object 25, each takes 11 numbers, and the last object is 22024.
    const int nodes = (pages + PER_NODE - 1) / PER_NODE;
    const int first_page = 5 + nodes;
    const int per_page = 3 + links;
    const auto page_object = [&](int page) { return first_page + per_page * (page - 1); };
    const int objects = first_page - 1 + per_page * pages;
    PdfBuilder pdf(objects, static_cast<std::size_t>(pages) * (900 + 160 * links));

    pdf.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string node_kids;
    for (int node = 0; node < nodes; ++node) node_kids += ref(5 + node) + " ";
    // /MediaBox stands here once and the pages inherit it through the tree.
    pdf.object(2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + node_kids +
                      "] /MediaBox [0 0 595 842] >>");
    pdf.object(3, INFO);
    pdf.object(4, FONT);
    for (int node = 0; node < nodes; ++node) {
        const int first = node * PER_NODE + 1;
        // The last node may be partly filled: of 250 pages, the third node holds 201 to 250, and
        // its /Count is 50.
        const int last = std::min(pages, first + PER_NODE - 1);
        std::string kids;
        for (int page = first; page <= last; ++page) kids += ref(page_object(page)) + " ";
        pdf.object(5 + node, "<< /Type /Pages /Parent 2 0 R /Count " +
                                 std::to_string(last - first + 1) + " /Kids [" + kids + "] >>");
    }
    for (int page = 1; page <= pages; ++page) {
        const int number = page_object(page);
        const int node = 5 + (page - 1) / PER_NODE;
        // The last page wraps round to page 1, so each link has a target that exists.
        const int next = page_object(page % pages + 1);
        std::string annots;
        for (int link = 0; link < links; ++link) annots += ref(number + 3 + link) + " ";
        pdf.object(number, "<< /Type /Page /Parent " + ref(node) + " /Contents " + ref(number + 1) +
                               " /Resources " + ref(number + 2) + " /Annots [" + annots + "] >>");
        pdf.stream(number + 1, "", as_bytes(text_content(page, 6)));
        pdf.object(number + 2, "<< /Font << /F1 4 0 R >> /ProcSet [/PDF /Text] >>");
        for (int link = 0; link < links; ++link) {
            // Rectangles are 12 points high and step by the text's 14-point leading, so link 0
            // spans 740 to 752 around the first baseline at 746.
            const int y = 740 - 14 * link;
            pdf.object(number + 3 + link, "<< /Type /Annot /Subtype /Link /Rect [72 " +
                                              std::to_string(y) + " 300 " + std::to_string(y + 12) +
                                              "] /Border [0 0 0] /Dest [" + ref(next) +
                                              " /XYZ 0 842 0] >>");
        }
    }
    return pdf.finish(1, 3);
}

Bytes make_one_page_pdf() {
    PdfBuilder pdf(6, 4096);
    pdf.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    pdf.object(2, "<< /Type /Pages /Count 1 /Kids [4 0 R] >>");
    pdf.object(3, INFO);
    pdf.object(4,
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 5 0 R "
               "/Resources << /Font << /F1 6 0 R >> >> >>");
    pdf.stream(5, "", as_bytes(text_content(1, 12)));
    pdf.object(6, FONT);
    return pdf.finish(1, 3);
}

int object_count(ByteView pdf) {
    const std::string_view text(reinterpret_cast<const char*>(pdf.data()), pdf.size());
    // Searches from the end because the trailer is there, and image bytes earlier on could contain
    // the same text by chance. Twelve characters are enough for the number, and atoi stops at the
    // space after it; "/Size 7" gives 6, as /Size also counts object 0.
    const std::size_t at = text.rfind("/Size ");
    if (at == std::string_view::npos) return 0;
    return std::atoi(std::string(text.substr(at + 6, 12)).c_str()) - 1;
}

}  // namespace quorvel::bench
