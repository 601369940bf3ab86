/*
 * Checks signing by incremental update: a sample is inspected, an update is prepared, a fake
 * signature is placed in its reserved space, and the joined file is read back through qpdf. Two
 * parameter tables supply the variations, one of files that must be signed and one of options that
 * must be refused, while single tests cover text encoding, reserved space, visible marks and reuse
 * of an earlier reading. The shared check compares the positions reported by the signing code with
 * the bytes of the file and with what qpdf parsed, so an error in either offsets or objects shows
 * up.
 */
#include "pdf/pdf_signature.hpp"

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "pdf_samples.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

// Stands in for a CMS: the update's layout does not depend on what the signature holds.
const Bytes FAKE_CMS(300, 0x5A);

// The other tests lean on these values: the time is 2025-12-17 19:33:20 UTC, which the shared
// check expects in /M, and the capacity of 1024 bytes leaves 724 zero bytes after the 300 of the
// fake signature.
PdfSignatureOptions basic_options() {
    PdfSignatureOptions options;
    options.signer_name = "Maria da Silva";
    options.signing_time = std::chrono::sys_seconds(std::chrono::seconds(1766000000));
    options.contents_capacity = 1024;
    return options;
}

// `whole` is the original followed by the update. `prepared` is kept in its final state, with the
// signature already placed, so its offsets can be compared with the file.
struct Signed {
    std::string whole;
    PreparedPdfSignature prepared;
};

Signed sign_with_fake_cms(const std::string& original, const PdfSignatureOptions& options) {
    const PdfInspection inspection = inspect_pdf(as_bytes(original));
    PreparedPdfSignature prepared = prepare_pdf_signature(as_bytes(original), inspection, options);
    // Has to come before the join below, because it writes the signature into prepared.update;
    // joining first would copy the space still unfilled.
    place_pdf_signature(prepared, FAKE_CMS);
    return {original + to_text(prepared.update), prepared};
}

// The signed file as qpdf reads it, with every object resolved; a warning fails the test.
std::unique_ptr<QPDF> read_without_warnings(const std::string& whole) {
    auto pdf = std::make_unique<QPDF>();
    // This only stops printing; the warnings are still collected for the loop at the end.
    pdf->setSuppressWarnings(true);
    // With recovery on, qpdf would rebuild a damaged cross-reference table by scanning the file,
    // and a wrong offset could go unnoticed.
    pdf->setAttemptRecovery(false);
    // qpdf reads objects on demand from this memory without copying it, so the caller must keep
    // `whole` alive as long as the returned object.
    pdf->processMemoryFile("assinado", whole.data(), whole.size());
    for (QPDFObjectHandle object : pdf->getAllObjects()) {
        // The answer is of no interest: asking for the type makes qpdf load the object, so a
        // malformed one raises its warning here.
        object.isDictionary();
    }
    // Walks the page tree so that its problems are also on record before the warnings are read.
    pdf->getAllPages();
    for (const auto& warning : pdf->getWarnings()) {
        ADD_FAILURE() << warning.what();
    }
    return pdf;
}

// The widget and signature dictionary of the field named `name`, found through the form.
QPDFObjectHandle field_named(QPDF& pdf, const std::string& name) {
    // Looks only at the direct entries of /Fields, not at children of fields. Without a match the
    // caller gets a null object, which fails an isDictionary check.
    for (QPDFObjectHandle field : pdf.getRoot().getKey("/AcroForm").getKey("/Fields").aitems()) {
        if (field.getKey("/T").isString() && field.getKey("/T").getUTF8Value() == name) {
            return field;
        }
    }
    return QPDFObjectHandle::newNull();
}

// True only for exactly one reference, with method DocMDP, permission level 2 and version 1.2. A
// signature without /Reference yields a null object and so false, which is the expected result for
// an uncertified one.
bool has_docmdp_reference(QPDFObjectHandle signature) {
    QPDFObjectHandle references = signature.getKey("/Reference");
    if (!references.isArray() || references.getArrayNItems() != 1) {
        return false;
    }
    QPDFObjectHandle reference = references.getArrayItem(0);
    QPDFObjectHandle params = reference.getKey("/TransformParams");
    return reference.getKey("/TransformMethod").isNameAndEquals("/DocMDP") &&
           params.getKey("/P").isInteger() && params.getKey("/P").getIntValue() == 2 &&
           params.getKey("/V").isNameAndEquals("/1.2");
}

// Returns the 32 raw digest bytes as a string, not hex, to match what to_text makes of the digest
// under test.
std::string sha256_of(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return to_text(ByteView(digest, sizeof digest));
}

// What holds for every signed file, whatever it was made from.
void expect_sound_update(const std::string& original, const Signed& s, QPDF& pdf,
                         QPDFObjectHandle field) {
    const std::string& whole = s.whole;
    // The original must be an untouched prefix, since any earlier signature covers those bytes. A
    // failing ASSERT leaves only this function, and the calling test carries on.
    ASSERT_EQ(whole.compare(0, original.size(), original), 0);

    // /ByteRange [0 a b c]: everything but "<hex>" of /Contents, to the last byte.
    QPDFObjectHandle signature = field.getKey("/V");
    ASSERT_TRUE(signature.isDictionary());
    QPDFObjectHandle range = signature.getKey("/ByteRange");
    ASSERT_EQ(range.getArrayNItems(), 4);
    std::array<std::size_t, 4> values{};
    for (int i = 0; i < 4; ++i) {
        values[i] = static_cast<std::size_t>(range.getArrayItem(i).getIntValue());
    }
    EXPECT_EQ(values, s.prepared.byte_range);
    EXPECT_EQ(values[0], 0u);
    // The second value is the length of the first range and so also the index of '<'; the third is
    // the index just past '>'. With 1024 reserved bytes the gap is 2 * 1024 + 2 = 2050 characters.
    EXPECT_EQ(whole[values[1]], '<');
    EXPECT_EQ(whole[values[2] - 1], '>');
    EXPECT_EQ(values[2] + values[3], whole.size());
    EXPECT_EQ(whole.substr(values[1] + 1, 4), "5A5A");  // upper-case hex
    const std::string contents = signature.getKey("/Contents").getStringValue();
    // qpdf has decoded the hex by now, so this is the full reserved size in bytes: the signature
    // first, then nothing but zeros up to the end.
    EXPECT_EQ(contents.size(), 1024u);
    EXPECT_EQ(contents.substr(0, FAKE_CMS.size()), to_text(FAKE_CMS));
    EXPECT_EQ(contents.find_first_not_of('\0', FAKE_CMS.size()), std::string::npos);

    // The digest covers exactly the two ranges.
    const std::string covered = whole.substr(0, values[1]) + whole.substr(values[2], values[3]);
    // The code under test gets the original and the update separately, while the expected digest
    // is taken over the joined file, so a slip at the seam between them would show.
    EXPECT_EQ(to_text(pdf_byte_range_sha256(as_bytes(original), s.prepared)), sha256_of(covered));

    EXPECT_TRUE(signature.getKey("/Type").isNameAndEquals("/Sig"));
    EXPECT_TRUE(signature.getKey("/Filter").isNameAndEquals("/Adobe.PPKLite"));
    EXPECT_TRUE(signature.getKey("/SubFilter").isNameAndEquals("/ETSI.CAdES.detached"));
    EXPECT_EQ(signature.getKey("/M").getUTF8Value(), "D:20251217193320+00'00'");
    EXPECT_EQ(signature.getKey("/Name").getUTF8Value(), "Maria da Silva");
    EXPECT_TRUE(field.getKey("/FT").isNameAndEquals("/Sig"));
    // 3 sets both bits: the document has signatures, and it may only be changed by appending.
    EXPECT_EQ(pdf.getRoot().getKey("/AcroForm").getKey("/SigFlags").getIntValue(), 3);
    // This holds for certified files too; their DocMDP reference sits in the signature dictionary
    // alone.
    EXPECT_FALSE(pdf.getRoot().hasKey("/Perms"));

    // Every entry of the newest cross-reference data points at its object.
    for (const auto& [objgen, entry] : pdf.getXRefTable()) {
        // Only type 1 entries hold a byte offset. A type 2 entry names an object stream and an
        // index, so there is no "n g obj" header in the file to compare.
        if (entry.getType() != 1) {
            continue;
        }
        const std::string header =
            std::to_string(objgen.getObj()) + " " + std::to_string(objgen.getGen()) + " obj";
        EXPECT_EQ(whole.compare(static_cast<std::size_t>(entry.getOffset()), header.size(), header),
                  0)
            << header;
    }
}

// One row of the table of accepted files. `make` is a function so that the sample is built inside
// the test that uses it. `name` becomes part of the test's name, so it must be unique and hold no
// spaces or punctuation.
struct UpdateCase {
    const char* name;
    std::function<std::string()> make;
    std::function<void(PdfSignatureOptions&)> adjust;  // may be empty
    std::string field;                                 // the field that gets the signature
    bool certified;                                    // with the DocMDP reference
    std::size_t fields_after;                          // in /Fields
    std::size_t annots_after;                          // on page 1
};
// GoogleTest finds this by argument type; without it a failing case would be shown as a dump of
// the struct's bytes.
void PrintTo(const UpdateCase& c, std::ostream* os) {
    *os << c.name;
}

// A two-page file that already holds the signed field "Assinatura1", used as input both for a
// second signature and for the refusal to sign the same field again.
std::string signed_once() {
    return sign_with_fake_cms(plain_pdf(2), basic_options()).whole;
}

class UpdateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateTest, TheSignedFileIsTheOriginalAndOneSoundUpdate) {
    const UpdateCase& c = GetParam();
    const std::string original = c.make();
    PdfSignatureOptions options = basic_options();
    // Rows with {} leave the function empty, and calling an empty std::function throws.
    if (c.adjust) {
        c.adjust(options);
    }
    const Signed s = sign_with_fake_cms(original, options);
    const auto pdf = read_without_warnings(s.whole);
    QPDFObjectHandle field = field_named(*pdf, c.field);
    ASSERT_TRUE(field.isDictionary()) << c.field;
    expect_sound_update(original, s, *pdf, field);
    EXPECT_EQ(has_docmdp_reference(field.getKey("/V")), c.certified);
    EXPECT_EQ(pdf->getRoot().getKey("/AcroForm").getKey("/Fields").getArrayNItems(),
              static_cast<int>(c.fields_after));

    QPDFObjectHandle page = pdf->getAllPages().at(0);  // a copy: qpdf's handles are not const
    QPDFObjectHandle annots = page.getKey("/Annots");
    ASSERT_TRUE(annots.isArray());
    EXPECT_EQ(annots.getArrayNItems(), static_cast<int>(c.annots_after));
    // Compares object numbers rather than contents: the entry in /Annots must be the very object
    // listed in /Fields, not a copy that looks like it.
    bool on_page = false;
    for (QPDFObjectHandle annot : annots.aitems()) {
        on_page = on_page || annot.getObjGen() == field.getObjGen();
    }
    EXPECT_TRUE(on_page);
    // Only a field created by the update has these values; a prepared field keeps its own
    // rectangle and flags. 132 is 128 + 4, the Locked and Print bits, and the empty rectangle
    // makes the signature invisible.
    if (options.field_name.empty()) {
        EXPECT_EQ(field.getKey("/P").getObjGen(), page.getObjGen());
        EXPECT_EQ(field.getKey("/F").getIntValue(), 132);
        EXPECT_EQ(field.getKey("/Rect").unparse(), "[ 0 0 0 0 ]");
    }
}

// New fields take the first free name, so "Assinatura2" is expected where "Assinatura1" exists.
// Signing the prepared field keeps the counts at 1 and 1, whereas a new field beside it makes them
// 2 and 2. SecondSignature uses the same options as Plain but expects no DocMDP reference, because
// the file already carries a signature.
INSTANTIATE_TEST_SUITE_P(
    Files, UpdateTest,
    ::testing::Values(
        UpdateCase{"Plain", [] { return plain_pdf(2); }, {}, "Assinatura1", true, 1, 1},
        UpdateCase{"ObjectStreamsNotCertified",
                   [] { return rewrite(plain_pdf(2), Layout::object_streams); },
                   [](PdfSignatureOptions& o) { o.certify = false; }, "Assinatura1", false, 1, 1},
        UpdateCase{"Linearised",
                   [] { return rewrite(plain_pdf(3), Layout::linearised); },
                   {},
                   "Assinatura1",
                   true,
                   1,
                   1},
        UpdateCase{"LinearisedObjectStreams",
                   [] { return rewrite(plain_pdf(3), Layout::linearised_object_streams); },
                   {},
                   "Assinatura1",
                   true,
                   1,
                   1},
        UpdateCase{"Hybrid", hybrid_pdf, {}, "Assinatura1", true, 1, 1},
        UpdateCase{"EarlierUpdate",
                   [] {
                       // Replaces only the /Info object, which leaves two tables joined by /Prev;
                       // the signing update must chain to the newer one.
                       return append_update(plain_pdf(1), {{3, "<< /Producer (editado) >>"}});
                   },
                   {},
                   "Assinatura1",
                   true,
                   1,
                   1},
        UpdateCase{"PreparedField", pdf_with_empty_field,
                   [](PdfSignatureOptions& o) { o.field_name = "Contratante"; }, "Contratante",
                   true, 1, 1},
        UpdateCase{
            "NewFieldBesidePreparedOne", pdf_with_empty_field, {}, "Assinatura1", true, 2, 2},
        UpdateCase{"SecondSignature", signed_once, {}, "Assinatura2", false, 2, 2},
        UpdateCase{"IndirectFieldsAndAnnotsArrays",
                   [] {
                       PlainPdf options;
                       // The form is a direct dictionary in the catalog, but its /Fields is the
                       // separate object 20, an empty array. /Annots is object 21 and already
                       // lists one note, so one field and two annotations are expected afterwards.
                       options.catalog_extra = "/AcroForm << /Fields 20 0 R >>";
                       options.first_page_extra = "/Annots 21 0 R";
                       options.extra_objects = {
                           {20, "[]"},
                           {21, "[22 0 R]"},
                           {22,
                            "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] "
                            "/Contents (nota) >>"},
                       };
                       return plain_pdf(options);
                   },
                   {},
                   "Assinatura1",
                   true,
                   1,
                   2},
        UpdateCase{"NoLineEndAfterEof",
                   [] {
                       std::string file = plain_pdf(1);
                       // Drops the final line feed, so the file ends at the F of "%%EOF". The
                       // update cannot count on starting on a fresh line, and the original must
                       // still be kept byte for byte.
                       file.pop_back();
                       return file;
                   },
                   {},
                   "Assinatura1",
                   true,
                   1,
                   1},
        UpdateCase{"NameTakenByAnotherField",
                   [] {
                       PlainPdf options;
                       // The name is held by a text field, which blocks it just as a signature
                       // field would. That field is on no page, so two fields but only one
                       // annotation are expected, and with no signature present the new one still
                       // certifies.
                       options.catalog_extra = "/AcroForm << /Fields [20 0 R] /DA (/Helv 0 Tf) >>";
                       options.extra_objects = {{20, "<< /T (Assinatura1) /FT /Tx >>"}};
                       return plain_pdf(options);
                   },
                   {},
                   "Assinatura2",
                   true,
                   2,
                   1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The page has to change to receive its /Annots entry. In the sample it is compressed in stream 7,
// so the update must write object 5 anew: its entry turns from type 2 into type 1, with an offset
// beyond the original's end.
TEST(UpdateTest, AnObjectStreamsPageIsRewrittenAsAPlainObject) {
    const std::string original = hybrid_pdf();
    const Signed s = sign_with_fake_cms(original, basic_options());
    const auto pdf = read_without_warnings(s.whole);
    const auto table = pdf->getXRefTable();
    // A reference into `table`, so the local copy of the map has to stay in scope; at() throws if
    // object 5 has no entry.
    const QPDFXRefEntry& page = table.at(QPDFObjGen(5, 0));
    EXPECT_EQ(page.getType(), 1);
    EXPECT_GT(static_cast<std::size_t>(page.getOffset()), original.size());
}

// The inspection keeps its reading for the update of the very same buffer; the update of a copy
// (another address) reads the copy afresh. Both must write the same bytes.
TEST(UpdateTest, TheKeptReadingServesOnlyItsOwnBufferAndWritesWhatAFreshOneWrites) {
    const std::string original = hybrid_pdf();
    const PdfInspection inspection = inspect_pdf(as_bytes(original));
    // Without a kept reading both calls below would read afresh, and the comparison would prove
    // nothing.
    ASSERT_NE(inspection.reading, nullptr);
    const std::string copy = original;
    const PreparedPdfSignature kept =
        prepare_pdf_signature(as_bytes(original), inspection, basic_options());
    const PreparedPdfSignature fresh =
        prepare_pdf_signature(as_bytes(copy), inspection, basic_options());
    EXPECT_EQ(kept.update, fresh.update);
    EXPECT_EQ(kept.byte_range, fresh.byte_range);

    // Another document, handed the first one's reading: its own buffer is read instead, so its
    // update is the one its own inspection gives.
    const std::string other = pdf_with_empty_field();
    const PdfInspection own = inspect_pdf(as_bytes(other));
    // Differs from `own` in the reading alone, so any difference between the two updates can only
    // come from the borrowed one.
    PdfInspection borrowed = own;
    borrowed.reading = inspection.reading;
    EXPECT_EQ(prepare_pdf_signature(as_bytes(other), borrowed, basic_options()).update,
              prepare_pdf_signature(as_bytes(other), own, basic_options()).update);
}

// The first signed file, complete with its signature, serves as the original of the second. It
// must survive as a prefix, and its signature must still be found through the newer form.
TEST(UpdateTest, TheFirstSignatureIsLeftAsItWasByTheSecond) {
    const Signed first = sign_with_fake_cms(plain_pdf(1), basic_options());
    const Signed second = sign_with_fake_cms(first.whole, basic_options());
    ASSERT_EQ(second.whole.compare(0, first.whole.size(), first.whole), 0);
    const auto pdf = read_without_warnings(second.whole);
    QPDFObjectHandle one = field_named(*pdf, "Assinatura1");
    EXPECT_TRUE(has_docmdp_reference(one.getKey("/V")));
    // The last number of the first /ByteRange still ends at the first file's end; the second
    // update lies outside it.
    EXPECT_EQ(one.getKey("/V").getKey("/ByteRange").getArrayItem(3).getIntValue(),
              static_cast<long long>(first.prepared.byte_range[3]));
}

// Covers three kinds of text: accented letters, ASCII with characters that need escaping, and a
// sign beyond 16 bits, which takes a surrogate pair in UTF-16. The values are checked both as qpdf
// decodes them and, for two of them, as they stand in the file.
TEST(UpdateTest, TextsAreLiteralWhenAsciiAndUtf16WithItsMarkOtherwise) {
    PdfSignatureOptions options = basic_options();
    options.reason = "Aprovação do contrato";
    options.location = "Sala (3) \\ anexo";
    options.signer_name = "José Ñandú 𝄞";
    const Signed s = sign_with_fake_cms(plain_pdf(1), options);
    const auto pdf = read_without_warnings(s.whole);
    QPDFObjectHandle signature = field_named(*pdf, "Assinatura1").getKey("/V");
    EXPECT_EQ(signature.getKey("/Reason").getUTF8Value(), options.reason);
    // getStringValue gives the raw bytes, so the byte order mark is still visible here, while
    // getUTF8Value above has already used it up.
    EXPECT_EQ(signature.getKey("/Reason").getStringValue().substr(0, 2), "\xFE\xFF");
    EXPECT_EQ(signature.getKey("/Location").getStringValue(), options.location);
    // In the file the parentheses and the backslash each carry a backslash in front; the doubled
    // ones here are C++ escaping on top of that.
    EXPECT_NE(s.whole.find("/Location (Sala \\(3\\) \\\\ anexo)"), std::string::npos);
    EXPECT_EQ(signature.getKey("/Name").getUTF8Value(), options.signer_name);
    // The mark FEFF, then J, o, s, é and a space at four hex digits each.
    EXPECT_NE(s.whole.find("/Name <FEFF004A006F007300E90020"), std::string::npos);
}

// Tries both sides of the limit with 100 bytes reserved: 101 are refused and 100 fit exactly. The
// refusal must leave the update as it was, so the same prepared signature can still be filled
// afterwards.
TEST(UpdateTest, ASignatureLargerThanItsSpaceIsRefused) {
    const std::string original = plain_pdf(1);
    const PdfInspection inspection = inspect_pdf(as_bytes(original));
    PdfSignatureOptions options = basic_options();
    options.contents_capacity = 100;
    PreparedPdfSignature prepared = prepare_pdf_signature(as_bytes(original), inspection, options);
    const Bytes before = prepared.update;
    EXPECT_THROW(place_pdf_signature(prepared, Bytes(101, 1)), std::length_error);
    EXPECT_EQ(prepared.update, before);
    place_pdf_signature(prepared, Bytes(100, 0xAB));
    // contents_hex_offset counts from the start of the update, not of the whole file, and points
    // at the first digit after '<'.
    EXPECT_EQ(to_text(prepared.update).substr(prepared.contents_hex_offset, 4), "ABAB");
}

// The rectangle is given as corner and size but stored as two corners: x 300 with width 250 ends
// at 550, and y 40 with height 60 ends at 100. The appearance has its own coordinates, so its
// /BBox starts at zero.
TEST(UpdateTest, AVisibleMarkGetsItsRectangleOnItsPageAndAnAppearance) {
    PlainPdf plain;
    plain.pages = 2;
    const std::string original = plain_pdf(plain);
    PdfSignatureOptions options = basic_options();
    options.appearance = PdfSignatureAppearance{2, 300, 40, 250, 60};
    options.appearance_lines = {"Assinado digitalmente por Maria da Silva", "CPF: 123.456.789-09",
                                "Data: 17/12/2025 19:33:20 UTC"};
    const Signed s = sign_with_fake_cms(original, options);
    const auto pdf = read_without_warnings(s.whole);
    QPDFObjectHandle field = field_named(*pdf, "Assinatura1");
    expect_sound_update(original, s, *pdf, field);
    // Pages count from 1 in the options but from 0 in qpdf's list, so page 2 is at(1).
    EXPECT_EQ(field.getKey("/P").getObjGen(), pdf->getAllPages().at(1).getObjGen());
    EXPECT_EQ(field.getKey("/Rect").unparse(), "[ 300 40 550 100 ]");
    QPDFObjectHandle form = field.getKey("/AP").getKey("/N");
    ASSERT_TRUE(form.isStream());
    EXPECT_EQ(form.getDict().getKey("/BBox").unparse(), "[ 0 0 250 60 ]");
    // An empty stream becomes an empty string without its buffer pointer being used; the searches
    // below then fail cleanly.
    const std::string content =
        form.getStreamData()->getSize() > 0
            ? to_text(ByteView(form.getStreamData()->getBuffer(), form.getStreamData()->getSize()))
            : std::string();
    EXPECT_NE(content.find("(Assinado digitalmente por Maria da Silva) Tj"), std::string::npos);
    EXPECT_NE(content.find("(CPF: 123.456.789-09) Tj"), std::string::npos);
    QPDFObjectHandle first_page = pdf->getAllPages().at(0);
    // The mark goes on page 2, so page 1 must not gain an annotation list.
    EXPECT_FALSE(first_page.hasKey("/Annots"));
}

// One row of the table of refused options. `adjust` is called without a check, so each row must
// supply it, and `message` is a view whose text must outlive the tests.
struct OptionRefusal {
    const char* name;
    std::function<std::string()> make;
    std::function<void(PdfSignatureOptions&)> adjust;
    std::string_view message;
};
void PrintTo(const OptionRefusal& c, std::ostream* os) {
    *os << c.name;
}

class OptionRefusalTest : public ::testing::TestWithParam<OptionRefusal> {};

// Runs the same options through the check alone and through the preparation, which must refuse
// them with the same message. Otherwise a caller could pass the check and fail later, or be told
// two different reasons.
TEST_P(OptionRefusalTest, RefusedBeforeAnythingIsWritten) {
    const OptionRefusal& c = GetParam();
    const std::string original = c.make();
    const PdfInspection inspection = inspect_pdf(as_bytes(original));
    PdfSignatureOptions options = basic_options();
    c.adjust(options);
    for (const bool preparing : {false, true}) {
        try {
            if (preparing) {
                prepare_pdf_signature(as_bytes(original), inspection, options);
            } else {
                check_pdf_signature_options(as_bytes(original), inspection, options);
            }
            // Reached only if nothing was thrown. It records a failure without leaving the loop,
            // so the second call is still tried. An exception of another type is not caught here
            // and fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const InvalidRequestError& e) {
            EXPECT_EQ(e.user_message(), c.message);
        }
    }
}

// The visible area is 300 by 300 points, with its lower left corner at (100, 100) of the larger
// page.
std::string cropped_pdf() {
    PlainPdf plain;
    plain.first_page_extra = "/CropBox [100 100 400 400]";
    return plain_pdf(plain);
}

PdfSignatureAppearance mark(int page, double x, double y, double width, double height) {
    return PdfSignatureAppearance{page, x, y, width, height};
}

// The rectangles miss by a single point where they can: 500 + 113 = 613 on a page 612 wide, y at
// -1, and a width of 301 in a crop box 300 wide. Pages are refused on both sides of the valid
// range, 0 and 3 in a two-page file.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionRefusalTest,
    ::testing::Values(
        OptionRefusal{"UnknownField", pdf_with_empty_field,
                      [](PdfSignatureOptions& o) { o.field_name = "Testemunha"; },
                      messages::pdf_field_not_found},
        OptionRefusal{"SignedField", signed_once,
                      [](PdfSignatureOptions& o) { o.field_name = "Assinatura1"; },
                      messages::pdf_field_already_signed},
        OptionRefusal{"MarkOnAPreparedField", pdf_with_empty_field,
                      [](PdfSignatureOptions& o) {
                          o.field_name = "Contratante";
                          // The field exists and the rectangle would fit the page, so it is the
                          // combination that is refused: a prepared field already has a place of
                          // its own.
                          o.appearance = mark(1, 10, 10, 100, 40);
                      },
                      messages::pdf_appearance_invalid},
        OptionRefusal{"PageZero", [] { return plain_pdf(2); },
                      [](PdfSignatureOptions& o) { o.appearance = mark(0, 10, 10, 100, 40); },
                      messages::pdf_page_not_found},
        OptionRefusal{"PageAfterTheLast", [] { return plain_pdf(2); },
                      [](PdfSignatureOptions& o) { o.appearance = mark(3, 10, 10, 100, 40); },
                      messages::pdf_page_not_found},
        OptionRefusal{"ZeroWidth", [] { return plain_pdf(1); },
                      [](PdfSignatureOptions& o) { o.appearance = mark(1, 10, 10, 0, 40); },
                      messages::pdf_appearance_invalid},
        OptionRefusal{"PastTheRightEdge", [] { return plain_pdf(1); },
                      [](PdfSignatureOptions& o) { o.appearance = mark(1, 500, 10, 113, 40); },
                      messages::pdf_rectangle_outside_page},
        OptionRefusal{"BelowTheBottom", [] { return plain_pdf(1); },
                      [](PdfSignatureOptions& o) { o.appearance = mark(1, 10, -1, 100, 40); },
                      messages::pdf_rectangle_outside_page},
        OptionRefusal{"PastTheCropBox", cropped_pdf,
                      [](PdfSignatureOptions& o) { o.appearance = mark(1, 0, 0, 301, 300); },
                      messages::pdf_rectangle_outside_page}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The accepted counterpart of PastTheCropBox: 300 by 300 fills the crop box exactly. The position
// counts from the corner of that box, so (0, 0) becomes (100, 100) in /Rect and the far corner
// (400, 400).
TEST(UpdateTest, TheMarkStartsAtTheCropBoxCorner) {
    const std::string original = cropped_pdf();
    PdfSignatureOptions options = basic_options();
    options.appearance = mark(1, 0, 0, 300, 300);
    options.appearance_lines = {"Assinado digitalmente por Maria da Silva"};
    const Signed s = sign_with_fake_cms(original, options);
    const auto pdf = read_without_warnings(s.whole);
    EXPECT_EQ(field_named(*pdf, "Assinatura1").getKey("/Rect").unparse(), "[ 100 100 400 400 ]");
}

}  // namespace
}  // namespace quorvel::test
