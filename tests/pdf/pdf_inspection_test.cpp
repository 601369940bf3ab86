/*
 * Checks what inspection reads from a PDF and which files it refuses. Tables of named cases build
 * each file in memory, in several layouts or with deliberate damage, and two parameterised tests
 * compare the reported facts or the error code and text. The helpers at the top make certified
 * files and break a cross-reference offset. Further tests cover the header search, randomly
 * altered files, and page boxes with their inheritance.
 */
#include "pdf/pdf_inspection.hpp"

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "pdf_samples.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

// A signature dictionary certifying its document with DocMDP permission `p` (none: /P left out).
std::string certifying_signature(std::optional<int> p) {
    const std::string params = p ? "/P " + std::to_string(*p) + " " : "";
    // The byte range and contents are dummies. The file is never verified cryptographically here;
    // inspection has to recognise the signature from its dictionary alone.
    return "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /Reference [<< "
           "/Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type /TransformParams " +
           params + "/V /1.2 >> >>] /ByteRange [0 0 0 0] /Contents <00> >>";
}

// A one-page file certified through the catalog's /Perms (object 20) and whose signed field
// (object 21) has that signature as /V.
std::string certified_pdf(std::optional<int> p, bool through_perms) {
    PlainPdf options;
    // Without /Perms, the certification can be found only by following the field to its signature
    // and reading the /Reference there. Inspection must give the same answer by both routes.
    options.catalog_extra = std::string("/AcroForm << /Fields [21 0 R] /SigFlags 3 >> ") +
                            (through_perms ? "/Perms << /DocMDP 20 0 R >>" : "");
    // Object 21 is form field and page widget in one, so it is listed in the form's /Fields and
    // again among the page's annotations.
    options.first_page_extra = "/Annots [21 0 R]";
    options.extra_objects = {
        {20, certifying_signature(p)},
        {21,
         "<< /FT /Sig /T (Autor) /V 20 0 R /Type /Annot /Subtype /Widget /F 132 /P 5 0 R "
         "/Rect [0 0 0 0] >>"},
    };
    return plain_pdf(options);
}

// The same file with its last startxref pointing elsewhere, as a file whose table was damaged.
std::string with_wrong_startxref(std::string file) {
    // The 10 is the length of the keyword with its newline, so `at` is the first digit of the
    // offset. The search runs from the end because an updated file holds several such keywords.
    const std::size_t at = file.rfind("startxref\n") + 10;
    file.replace(at, file.find('\n', at) - at, "17");
    return file;
}

// One readable file and the facts expected of it. `make` is a function, so a file is built when
// its own test runs.
struct Readable {
    const char* name;
    std::function<std::string()> make;
    int pages;
    std::vector<std::string> fields;  // signature fields by name
    bool has_signatures;
    std::optional<int> docmdp;
    bool xref_is_stream;
};
// Makes googletest show the case name in its messages instead of the bytes of the struct.
void PrintTo(const Readable& c, std::ostream* os) {
    *os << c.name;
}

class ReadableTest : public ::testing::TestWithParam<Readable> {};

TEST_P(ReadableTest, InspectionReportsPagesFieldsSignaturesAndTheUpdateFacts) {
    const Readable& c = GetParam();
    const std::string file = c.make();
    const PdfInspection inspection = inspect_pdf(as_bytes(file));
    EXPECT_EQ(inspection.page_count, c.pages);
    std::vector<std::string> names;
    for (const auto& field : inspection.signature_fields) {
        names.push_back(field.name);
        EXPECT_GT(field.object_number, 0) << field.name;
    }
    // Compares the whole list, so a missing field, an extra one or a different order fails.
    EXPECT_EQ(names, c.fields);
    EXPECT_EQ(inspection.has_signatures, c.has_signatures);
    EXPECT_EQ(inspection.docmdp_permission, c.docmdp);
    EXPECT_EQ(inspection.xref_is_stream, c.xref_is_stream);

    // The last startxref, the trailer's /Size and /Root as they are in the file.
    const std::size_t keyword = file.rfind("startxref");
    // The 9 skips the keyword itself; stoul then passes over the line break and stops after the
    // digits.
    EXPECT_EQ(inspection.startxref, std::stoul(file.substr(keyword + 9)));
    // The offset must lead to the word `xref` for a classic table. Anything else there means a
    // cross-reference stream, which begins as a numbered object.
    EXPECT_EQ(file.compare(inspection.startxref, 4, "xref") != 0, c.xref_is_stream);
    EXPECT_GT(inspection.next_object_number, 5);
    // The root's number and generation must appear in the file as an object header, such as `1 0
    // obj`.
    EXPECT_NE(file.find(std::to_string(inspection.root_object_number) + " " +
                        std::to_string(inspection.root_generation) + " obj"),
              std::string::npos);
    EXPECT_FALSE(inspection.id_first_hex.empty());
}

// CertifiedWithoutP expects 2 because the PDF standard gives that value to a DocMDP without /P.
// EmptyField and NestedFields show that having a signature field is not the same as having a
// signature.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadableTest,
    ::testing::Values(
        Readable{"Plain", [] { return plain_pdf(3); }, 3, {}, false, std::nullopt, false},
        Readable{"ObjectStreams",
                 [] { return rewrite(plain_pdf(4), Layout::object_streams); },
                 4,
                 {},
                 false,
                 std::nullopt,
                 true},
        Readable{"Linearised",
                 [] { return rewrite(plain_pdf(2), Layout::linearised); },
                 2,
                 {},
                 false,
                 std::nullopt,
                 false},
        Readable{"LinearisedObjectStreams",
                 [] { return rewrite(plain_pdf(2), Layout::linearised_object_streams); },
                 2,
                 {},
                 false,
                 std::nullopt,
                 true},
        Readable{"Hybrid", hybrid_pdf, 1, {}, false, std::nullopt, false},
        Readable{"EarlierUpdate",
                 [] {
                     // Object 3 is written again in an appended section, so the file has two
                     // startxref entries and the reported one must be the last.
                     return append_update(plain_pdf(2), {{3, "<< /Producer (editado) >>"}});
                 },
                 2,
                 {},
                 false,
                 std::nullopt,
                 false},
        Readable{
            "EmptyField", pdf_with_empty_field, 1, {"Contratante"}, false, std::nullopt, false},
        Readable{
            "CertifiedP2", [] { return certified_pdf(2, true); }, 1, {"Autor"}, true, 2, false},
        Readable{"CertifiedWithoutP",
                 [] { return certified_pdf(std::nullopt, true); },
                 1,
                 {"Autor"},
                 true,
                 2,
                 false},
        Readable{"CertifiedP3ThroughTheFieldOnly",
                 [] { return certified_pdf(3, false); },
                 1,
                 {"Autor"},
                 true,
                 3,
                 false},
        Readable{"NestedFields",
                 [] {
                     // A field's full name joins its ancestors' names with dots, hence
                     // `Partes.Comprador`. Its sibling is a text field (/Tx) and must not appear
                     // among the signature fields.
                     PlainPdf options;
                     options.catalog_extra = "/AcroForm << /Fields [20 0 R] >>";
                     options.extra_objects = {
                         {20, "<< /T (Partes) /Kids [21 0 R 22 0 R] >>"},
                         {21, "<< /T (Comprador) /FT /Sig /Parent 20 0 R >>"},
                         {22, "<< /T <FEFF00560065006E00640065006400F5> /FT /Tx /Parent 20 0 R >>"},
                     };
                     return plain_pdf(options);
                 },
                 1,
                 {"Partes.Comprador"},
                 false,
                 std::nullopt,
                 false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// One file that inspection must refuse, with the error code and the message expected of it.
struct Refused {
    const char* name;
    std::function<std::string()> make;
    std::string code;
    std::string message;
    // A truncated file may be read by rebuilding its table (damaged) or not at all (invalid), as
    // the parser finds it; never as a good file.
    bool damaged_or_invalid = false;
};
void PrintTo(const Refused& c, std::ostream* os) {
    *os << c.name;
}

class RefusedTest : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedTest, InspectionRefusesWithTheCodeAndTheText) {
    const Refused& c = GetParam();
    const std::string file = c.make();
    try {
        inspect_pdf(as_bytes(file));
        // Reached only if inspection returned normally, that is, accepted the file.
        FAIL() << "accepted";
    } catch (const SignerError& e) {
        // The code is checked in both kinds of case; `damaged_or_invalid` loosens the message
        // alone.
        EXPECT_EQ(e.error_code(), c.code);
        if (c.damaged_or_invalid) {
            EXPECT_TRUE(e.user_message() == messages::pdf_damaged ||
                        e.user_message() == messages::pdf_invalid)
                << e.user_message();
        } else {
            EXPECT_EQ(e.user_message(), c.message);
        }
    }
}

const std::string INVALID = "INVALID_DOCUMENT";

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedTest,
    ::testing::Values(
        Refused{"Empty", [] { return std::string(); }, INVALID, std::string(messages::pdf_invalid)},
        Refused{"Text", [] { return std::string("contrato de compra e venda\n"); }, INVALID,
                std::string(messages::pdf_invalid)},
        Refused{"HeaderAfterTheFirst1024Bytes",
                [] { return std::string(1100, ' ') + plain_pdf(1); }, INVALID,
                std::string(messages::pdf_invalid)},
        Refused{"HeaderOnly", [] { return std::string("%PDF-1.7\n"); }, INVALID,
                std::string(messages::pdf_invalid)},
        Refused{"HeaderThenGarbage",
                [] { return std::string("%PDF-1.4\n") + std::string(3000, '\x9c') + "\n%%EOF\n"; },
                INVALID, std::string(messages::pdf_invalid)},
        Refused{"WrongStartxref", [] { return with_wrong_startxref(plain_pdf(2)); }, INVALID,
                std::string(messages::pdf_damaged)},
        Refused{"TableOffsetsShifted",
                [] {
                    // Every object moved by a comment the table does not know of.
                    std::string file = plain_pdf(2);
                    // The comment is 23 bytes long, so the objects after it, and the table itself,
                    // lie 23 bytes further on than the recorded offsets say.
                    file.insert(file.find("1 0 obj"), "% um comentario a mais\n");
                    return file;
                },
                INVALID, std::string(messages::pdf_damaged)},
        Refused{"TruncatedInTheMiddle",
                [] {
                    const std::string file = plain_pdf(3);
                    // Half the file loses its end, and with it the table and trailer.
                    return file.substr(0, file.size() / 2);
                },
                INVALID,
                {},
                true},
        Refused{"TruncatedObjectStreams",
                [] {
                    const std::string file = rewrite(plain_pdf(3), Layout::object_streams);
                    // Cuts off the closing startxref lines, so the reader is no longer told where
                    // the cross-reference stream begins.
                    return file.substr(0, file.size() - 40);
                },
                INVALID,
                {},
                true},
        Refused{"UserPassword", [] { return encrypt(plain_pdf(1), "abc", "def"); }, INVALID,
                std::string(messages::pdf_encrypted)},
        Refused{"OwnerPasswordOnly", [] { return encrypt(plain_pdf(1), "", "def"); }, INVALID,
                std::string(messages::pdf_encrypted)},
        Refused{"CertifiedP1", [] { return certified_pdf(1, true); }, "DOCUMENT_LOCKED",
                std::string(messages::document_locked)},
        Refused{"CertifiedP1ThroughTheFieldOnly", [] { return certified_pdf(1, false); },
                "DOCUMENT_LOCKED", std::string(messages::document_locked)},
        Refused{"NoPages",
                [] {
                    // A well-formed file whose catalog has no /Pages: it parses, but there is no
                    // page to sign.
                    PdfWriter writer;
                    writer.object(1, "<< /Type /Catalog >>");
                    return writer.file("/Root 1 0 R");
                },
                INVALID, std::string(messages::pdf_invalid)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PdfHeaderTest, FoundOnlyWithinTheFirst1024Bytes) {
    EXPECT_TRUE(has_pdf_header(as_bytes("%PDF-1.7")));
    // The five header bytes must lie wholly inside the window: after 1019 bytes they end at byte
    // 1024, after 1020 they end one byte too late.
    EXPECT_TRUE(has_pdf_header(as_bytes(std::string(1019, 'x') + "%PDF-")));
    EXPECT_FALSE(has_pdf_header(as_bytes(std::string(1020, 'x') + "%PDF-")));
    // The hyphen is part of the header, so four matching bytes are not enough.
    EXPECT_FALSE(has_pdf_header(as_bytes("%PDF")));
    EXPECT_FALSE(has_pdf_header({}));
}

// Whatever the bytes, inspection answers or refuses with a SignerError: qpdf's own exceptions
// never leave it.
TEST(PdfInspectionRobustnessTest, MutatedFilesNeverThrowOutsideTheSignerErrors) {
    // The seeds cover different file structures, since an edit to an object stream takes other
    // paths through the parser than one to a plain table.
    const std::vector<std::string> seeds = {
        plain_pdf(2),           rewrite(plain_pdf(2), Layout::object_streams),
        hybrid_pdf(),           pdf_with_empty_field(),
        certified_pdf(2, true), rewrite(plain_pdf(1), Layout::linearised)};
    // A fixed seed makes a failing round come back on the next run, where its number in the
    // message identifies it.
    std::mt19937 random(20261217);
    int refused = 0;
    int accepted = 0;
    for (int round = 0; round < 400; ++round) {
        // Works on a copy, so edits do not pile up between rounds; 400 rounds over six seeds give
        // each one 66 or 67.
        std::string file = seeds[round % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // Needs a file that is not empty, or the remainder would divide by zero. The edits
            // below keep to that.
            const std::size_t at = random() % file.size();
            switch (random() % 4) {
                case 0:
                    file[at] = static_cast<char>(random());
                    break;
                case 1:
                    // Removes at most 63 bytes and leaves at least one: in a file of 100 bytes
                    // with `at` 98, no more than one can go.
                    file.erase(at, std::min<std::size_t>(random() % 64, file.size() - at - 1));
                    break;
                case 2:
                    file.insert(at, std::string(random() % 16, static_cast<char>(random())));
                    break;
                default:
                    // Truncates at the chosen place but keeps ten bytes; a file already shorter
                    // than that is padded with zero bytes.
                    file.resize(std::max<std::size_t>(at, 10));
                    break;
            }
        }
        try {
            inspect_pdf(as_bytes(file));
            ++accepted;
        } catch (const SignerError&) {
            ++refused;
        } catch (const std::exception& e) {
            // Reports the round and goes on, so one run shows all the rounds that let a foreign
            // exception through.
            ADD_FAILURE() << "round " << round << ": " << e.what();
        }
    }
    // Both outcomes occur, so the mutations neither all break the files nor all miss.
    EXPECT_GT(refused, 0);
    EXPECT_GT(accepted, 0);
}

TEST(PdfPageGeometryTest, BoxesAreInheritedAndPagesFoundByTheirCounts) {
    // A page tree of two levels: node 2 holds node 3, with pages 5 and 6, and then page 4
    // directly. Reading order is therefore 5, 6, 4, which differs from the order of the object
    // numbers.
    PdfWriter writer;
    writer.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    writer.object(2,
                  "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 3 /MediaBox [0 0 595 842] "
                  "/Rotate 90 >>");
    // Page 1 takes its crop box from this node and its rotation from the node above. The /Count of
    // 2 says that page 3 lies beyond this branch.
    writer.object(3,
                  "<< /Type /Pages /Parent 2 0 R /Kids [5 0 R 6 0 R] /Count 2 "
                  "/CropBox [10 20 500 800] >>");
    // Its own media box replaces the inherited one and serves as the result, since no crop box
    // applies here. The rotation of -90 is reported as 270.
    writer.object(4, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 400] /Rotate -90 >>");
    writer.object(5, "<< /Type /Page /Parent 3 0 R >>");
    // The corners are given in reverse; the result must be ordered as 100, 50, 600, 700. It is not
    // clipped to the inherited media box, which is 595 wide.
    writer.object(6, "<< /Type /Page /Parent 3 0 R /CropBox [600 700 100 50] >>");
    const std::string file = writer.file("/Root 1 0 R");
    const ByteView bytes = as_bytes(file);

    struct Expected {
        int page;
        int object;
        PdfRectangle box;
        int rotate;
    };
    for (const Expected& e :
         {Expected{1, 5, {10, 20, 500, 800}, 90}, Expected{2, 6, {100, 50, 600, 700}, 90},
          Expected{3, 4, {0, 0, 300, 400}, 270}}) {
        const auto geometry = pdf_page_geometry(bytes, e.page);
        ASSERT_TRUE(geometry) << e.page;
        EXPECT_EQ(geometry->object_number, e.object) << e.page;
        EXPECT_EQ(geometry->box.llx, e.box.llx) << e.page;
        EXPECT_EQ(geometry->box.lly, e.box.lly) << e.page;
        EXPECT_EQ(geometry->box.urx, e.box.urx) << e.page;
        EXPECT_EQ(geometry->box.ury, e.box.ury) << e.page;
        EXPECT_EQ(geometry->rotate, e.rotate) << e.page;
    }
    // Pages count from 1, so with three pages both 0 and 4 give no geometry.
    EXPECT_FALSE(pdf_page_geometry(bytes, 0));
    EXPECT_FALSE(pdf_page_geometry(bytes, 4));
}

}  // namespace
}  // namespace quorvel::test
