// PDFs signed by the agent, judged by verifiers that share nothing with it: pdfsig (poppler and
// NSS), mutool (mupdf), a PDFBox and BouncyCastle checker and qpdf, on files of different
// producers, with RSA and EC keys, one signer after another, in an existing empty field, with a
// visible mark; and the files the agent must refuse before anyone is asked.

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "pdf/pdf_inspection.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "signing/pdf_signing.hpp"
#include "support/pdf_samples.hpp"
#include "support/pdf_verifiers.hpp"
#include "support/shell.hpp"
#include "support/softhsm_fixture.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

namespace quorvel::test {
namespace {

using ::testing::IsEmpty;

// One line for each problem, for the failure message; an empty list gives an empty text.
std::string joined(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& p : problems) {
        text += "- " + p + "\n";
    }
    return text;
}

// Each holder gets a serial of its own: NSS finds a signer's certificate by issuer and serial.
Issued issued(KeyType type, const std::string& holder) {
    static std::uint8_t next_serial = 0x10;
    CertOptions options = CertOptions::with_cn(holder);
    // Two bytes, the second counting up: 51 10 for the first certificate, 51 11 for the next. The
    // byte wraps around, so 256 certificates in one process have different serials before one
    // repeats.
    options.serial = {0x51, next_serial++};
    return TestPki::shared().issue(type, options);
}

std::shared_ptr<TestSigner> signer_with(KeyType type, const std::string& holder) {
    // The signer carries the shared chain beside its own certificate, which is where the further
    // certificates in the signature come from.
    return std::make_shared<TestSigner>(issued(type, holder), TestPki::shared().chain());
}

Bytes signed_file(ByteView original, const PdfSignatureOptions& options,
                  const std::shared_ptr<Signer>& signer) {
    // A file that must be refused makes this throw before the signer is involved. The inspection
    // belongs to these exact bytes, so a second signature needs a new one, made from the file
    // already signed.
    const PdfInspection inspection = inspect_pdf(original);
    const SignedPdf result = sign_pdf(original, inspection, options, signer);
    // The result is the original followed by the update, so it can be passed in again as the
    // original of the next signature.
    Bytes whole(original.begin(), original.end());
    whole.insert(whole.end(), result.update.begin(), result.update.end());
    return whole;
}

// The samples are made once: Ghostscript and qpdf take a moment each.
class PdfVerification : public ::testing::Test {
protected:
    // GoogleTest calls this once per test suite, and the fixtures derived from this class inherit
    // it. The samples are static and shared by those suites, so each suite fills them and
    // TearDownTestSuite empties them for the next.
    static void SetUpTestSuite() {
        work_ = std::make_unique<TempDir>();
        for (PdfSample& sample : signable_pdf_samples(work_->path())) {
            // emplace keeps an existing entry, so two samples of the same name would leave the
            // first in place.
            samples_.emplace(sample.name, std::move(sample.bytes));
        }
    }
    static void TearDownTestSuite() {
        samples_.clear();
        // Released here and not when static objects are destroyed, so the directory is gone as
        // soon as the suite ends.
        work_.reset();
    }

    // An unknown name throws out_of_range and fails the test. The reference stays good until the
    // suite is torn down, so tests can hold it without a copy.
    static const Bytes& sample(const std::string& name) { return samples_.at(name); }

    std::filesystem::path write(const std::string& name, ByteView bytes) const {
        const std::filesystem::path path = dir_ / name;
        write_file(path, bytes);
        return path;
    }

    // One for each test, since GoogleTest builds a new fixture every time. Parameterised tests can
    // therefore reuse a name such as "marca.pdf".
    TempDir dir_;

private:
    static inline std::unique_ptr<TempDir> work_;
    static inline std::map<std::string, Bytes> samples_;
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test beside the one PdfVerification already derives from.
class EverySampleAndKey : public PdfVerification,
                          public ::testing::WithParamInterface<std::tuple<std::string, KeyType>> {};

TEST_P(EverySampleAndKey, EveryVerifierAcceptsTheFirstSignatureAndItsCertification) {
    const auto& [name, key] = GetParam();
    const Bytes& original = sample(name);
    // Default options: no field name, no mark, and certification left on, which the approval test
    // further down has to switch off explicitly.
    const Bytes signed_bytes =
        signed_file(original, {}, signer_with(key, "Maria da Silva " + key_type_label(key)));
    const std::filesystem::path path = write("assinado.pdf", signed_bytes);

    // The list is empty when the checks agree. The streamed part is evaluated only on failure, so
    // the verifiers do not run a second time for a passing test.
    EXPECT_THAT(signed_pdf_problems(original, path, 1), IsEmpty())
        << joined(signed_pdf_problems(original, path, 1));

    const PdfBoxReport pdfbox = run_pdfbox_check(path);
    // An ASSERT, because indexing an empty list on the next line would be undefined.
    ASSERT_EQ(pdfbox.signatures.size(), 1u) << pdfbox.output;
    const PdfBoxSignature& s = pdfbox.signatures[0];
    // The first signature of a file certifies it, allowing later signatures, without /Perms.
    EXPECT_EQ(s.docmdp_p, 2) << s.json;
    EXPECT_EQ(s.reference_type, "SigRef") << s.json;
    EXPECT_EQ(s.transform_params_type, "TransformParams") << s.json;
    EXPECT_EQ(s.docmdp_v, "1.2") << s.json;
    EXPECT_FALSE(s.catalog_perms_docmdp) << s.json;
    EXPECT_EQ(s.name, "Maria da Silva " + key_type_label(key)) << s.json;
    // The signer's certificate and the chain above it.
    EXPECT_EQ(s.cms_certificates, 3) << s.json;
    // An invisible signature: a new field whose widget has no area, on the first page.
    EXPECT_EQ(s.field_name, "Assinatura1") << s.json;
    EXPECT_EQ(s.widget_page, 1) << s.json;
    EXPECT_EQ(s.widget_width, 0) << s.json;
    EXPECT_EQ(s.widget_height, 0) << s.json;

    // What the agent reads back of its own output.
    const PdfInspection again = inspect_pdf(signed_bytes);
    EXPECT_TRUE(again.has_signatures);
    EXPECT_EQ(again.docmdp_permission, 2);
}

// Nine samples by two key types make eighteen tests. The strings are keys into the samples and
// also parts of the test names, so they must match the names signable_pdf_samples gives and hold
// nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Producers, EverySampleAndKey,
                         ::testing::Combine(::testing::Values("ghostscript", "qpdf_table",
                                                              "qpdf_xref_stream", "qpdf_linearized",
                                                              "qpdf_linearized_xref_stream",
                                                              "hand_written", "incremental_update",
                                                              "hybrid", "rotated_cropped"),
                                            ::testing::Values(KeyType::Rsa2048, KeyType::P256)),
                         [](const auto& case_) {
                             return std::get<0>(case_.param) + "_" +
                                    key_type_test_name(std::get<1>(case_.param));
                         });

class SecondSigner : public PdfVerification, public ::testing::WithParamInterface<std::string> {};

TEST_P(SecondSigner, KeepsTheFirstSignatureValidForEveryVerifier) {
    const Bytes& original = sample(GetParam());
    const Bytes first = signed_file(original, {}, signer_with(KeyType::Rsa2048, "Primeiro"));
    // Signs the output of the first signature, with another key type, so the update of the second
    // lies after all the bytes the first one covers.
    const Bytes second = signed_file(first, {}, signer_with(KeyType::P256, "Segundo"));
    const std::filesystem::path path = write("duas.pdf", second);

    // The file signed once stands as the original here, and two signatures are expected in the
    // result.
    EXPECT_THAT(signed_pdf_problems(first, path, 2), IsEmpty())
        << joined(signed_pdf_problems(first, path, 2));
    // The unsigned sample must still be the beginning of the file after both updates.
    EXPECT_TRUE(starts_with_bytes(second, original));

    const PdfBoxReport pdfbox = run_pdfbox_check(path);
    ASSERT_EQ(pdfbox.signatures.size(), 2u) << pdfbox.output;
    EXPECT_EQ(pdfbox.signatures[0].docmdp_p, 2) << pdfbox.signatures[0].json;
    EXPECT_EQ(pdfbox.signatures[0].name, "Primeiro");
    // A later signature never certifies.
    EXPECT_FALSE(pdfbox.signatures[1].has_reference) << pdfbox.signatures[1].json;
    EXPECT_EQ(pdfbox.signatures[1].name, "Segundo");

    const PdfsigReport pdfsig = run_pdfsig(path);
    ASSERT_EQ(pdfsig.signatures.size(), 2u) << pdfsig.output;
    // No field name was asked for, so each signature made its own field and the number went up
    // from 1 to 2 instead of reusing a name.
    EXPECT_EQ(pdfsig.signatures[0].field_name, "Assinatura1");
    EXPECT_EQ(pdfsig.signatures[1].field_name, "Assinatura2");
    EXPECT_EQ(inspect_pdf(second).signature_fields.size(), 2u);
}

// Five of the samples are enough here: the first signature is tested on all nine above.
INSTANTIATE_TEST_SUITE_P(Producers, SecondSigner,
                         ::testing::Values("ghostscript", "qpdf_xref_stream", "qpdf_linearized",
                                           "incremental_update", "hybrid"),
                         [](const auto& sample) { return sample.param; });

TEST_F(PdfVerification, AnApprovalSignatureCarriesNoCertification) {
    PdfSignatureOptions options;
    // This is the first signature of the file, which would otherwise certify it; the option alone
    // must remove the reference.
    options.certify = false;
    const Bytes& original = sample("ghostscript");
    const std::filesystem::path path =
        write("aprovacao.pdf", signed_file(original, options, signer_with(KeyType::P256, "Ana")));
    EXPECT_THAT(signed_pdf_problems(original, path, 1), IsEmpty())
        << joined(signed_pdf_problems(original, path, 1));
    const PdfBoxReport pdfbox = run_pdfbox_check(path);
    ASSERT_EQ(pdfbox.signatures.size(), 1u);
    EXPECT_FALSE(pdfbox.signatures[0].has_reference) << pdfbox.signatures[0].json;
}

TEST_F(PdfVerification, ReasonAndLocationAreReadBackAsWritten) {
    PdfSignatureOptions options;
    // Accented letters are the point of these values: they have to survive the encoding of PDF
    // text strings and the reading by another program. The holder's name below tests the same for
    // a text taken from the certificate.
    options.reason = "Concordo com as cláusulas";
    options.location = "São Paulo";
    const Bytes& original = sample("qpdf_xref_stream");
    const std::filesystem::path path =
        write("motivo.pdf", signed_file(original, options, signer_with(KeyType::Rsa2048, "João")));
    EXPECT_THAT(signed_pdf_problems(original, path, 1), IsEmpty())
        << joined(signed_pdf_problems(original, path, 1));
    const PdfBoxReport pdfbox = run_pdfbox_check(path);
    ASSERT_EQ(pdfbox.signatures.size(), 1u);
    EXPECT_EQ(pdfbox.signatures[0].reason, "Concordo com as cláusulas");
    EXPECT_EQ(pdfbox.signatures[0].location, "São Paulo");
    EXPECT_EQ(pdfbox.signatures[0].name, "João");
}

TEST_F(PdfVerification, AnEmptyFieldThePageMadeIsTheOneSigned) {
    const Bytes original = pdf_with_empty_signature_field("Assinatura do cliente");
    PdfSignatureOptions options;
    // Has to match the name in the sample exactly, spaces included, for the existing field to be
    // found.
    options.field_name = "Assinatura do cliente";
    const std::filesystem::path path =
        write("campo.pdf", signed_file(original, options, signer_with(KeyType::P256, "Cliente")));
    EXPECT_THAT(signed_pdf_problems(original, path, 1), IsEmpty())
        << joined(signed_pdf_problems(original, path, 1));

    const PdfsigReport pdfsig = run_pdfsig(path);
    ASSERT_EQ(pdfsig.signatures.size(), 1u);
    EXPECT_EQ(pdfsig.signatures[0].field_name, "Assinatura do cliente");
    const MutoolReport mutool = run_mutool_verify(path);
    ASSERT_EQ(mutool.signatures.size(), 1u);
    // Object 6 is the sample's empty field, so the signature went into that very object and not
    // into a new one of the same name. The count of one field at the end confirms it.
    EXPECT_EQ(mutool.signatures[0].object_number, 6) << mutool.output;
    const PdfBoxReport pdfbox = run_pdfbox_check(path);
    ASSERT_EQ(pdfbox.signatures.size(), 1u) << pdfbox.output;
    EXPECT_EQ(pdfbox.signatures[0].field_name, "Assinatura do cliente");
    EXPECT_EQ(inspect_pdf(read_file(path)).signature_fields.size(), 1u);
}

// A file another program signed first (mupdf: adbe.pkcs7.detached, no certification) keeps that
// signature valid; the agent's own, after it, does not certify.
TEST_F(PdfVerification, AfterAnotherProgramsSignature) {
    // The 6 is the object number of the empty field in this sample, the same one the test above
    // expects mutool to report.
    const Bytes first = signed_by_mupdf(dir_.path(), pdf_with_empty_signature_field("Vendedor"), 6,
                                        issued(KeyType::Rsa2048, "Vendedor"));
    const PdfInspection inspection = inspect_pdf(first);
    EXPECT_TRUE(inspection.has_signatures);
    // No certification is nullopt, different from any permission level.
    EXPECT_EQ(inspection.docmdp_permission, std::nullopt);
    // The field "Vendedor" is already signed and no name is given, so this signature brings a
    // field of its own.
    const std::filesystem::path path =
        write("depois.pdf", signed_file(first, {}, signer_with(KeyType::P256, "Comprador")));

    const PdfsigReport pdfsig = run_pdfsig(path);
    ASSERT_EQ(pdfsig.signatures.size(), 2u) << pdfsig.output;
    for (const PdfsigSignature& s : pdfsig.signatures) {
        EXPECT_TRUE(s.valid()) << pdfsig.output;
    }
    // The first signature stays valid though it no longer covers the whole file, because the
    // second one's update follows it. Only the last can cover everything.
    EXPECT_EQ(pdfsig.signatures[0].total_document_signed, false) << pdfsig.output;
    EXPECT_EQ(pdfsig.signatures[1].total_document_signed, true) << pdfsig.output;

    const MutoolReport mutool = run_mutool_verify(path);
    ASSERT_EQ(mutool.signatures.size(), 2u) << mutool.output;
    for (const MutoolSignature& s : mutool.signatures) {
        EXPECT_TRUE(s.valid()) << mutool.output;
    }

    const PdfBoxReport pdfbox = run_pdfbox_check(path);
    ASSERT_EQ(pdfbox.signatures.size(), 2u) << pdfbox.output;
    // The other program's signature is asked only for a valid CMS signature. The PAdES rules are
    // applied to the second alone, since the first has a different format.
    EXPECT_TRUE(pdfbox.signatures[0].cms_signature_valid) << pdfbox.signatures[0].json;
    EXPECT_THAT(pades_problems(pdfbox.signatures[1]), IsEmpty()) << pdfbox.signatures[1].json;
    EXPECT_TRUE(pdfbox.signatures[1].covers_whole_file) << pdfbox.signatures[1].json;
    EXPECT_FALSE(pdfbox.signatures[1].has_reference) << pdfbox.signatures[1].json;
    EXPECT_TRUE(run_qpdf_check(path).clean());
}

TEST_F(PdfVerification, ATokenKeySignsLikeAFile) {
    SoftHsmToken token;
    // The identifier given at import is the one the signer below looks for, so both must be the
    // same.
    token.import(issued(KeyType::P256, "Titular do Token"), "0a1b");
    const auto signer = std::make_shared<A3Pkcs11Signer>(SoftHsmToken::MODULE, SoftHsmToken::PIN,
                                                         std::string("0a1b"));
    const Bytes& original = sample("qpdf_xref_stream");
    const std::filesystem::path path = write("token.pdf", signed_file(original, {}, signer));
    // Closed before the verifiers run: the signed file must stand by itself, without an open
    // session on the token.
    signer->close();
    EXPECT_THAT(signed_pdf_problems(original, path, 1), IsEmpty())
        << joined(signed_pdf_problems(original, path, 1));
    const PdfBoxReport pdfbox = run_pdfbox_check(path);
    ASSERT_EQ(pdfbox.signatures.size(), 1u);
    // The name comes from the certificate on the token, as it does from a certificate held in a
    // file.
    EXPECT_EQ(pdfbox.signatures[0].name, "Titular do Token");
}

// The mark's words as mupdf draws the page (annotations included).
std::string drawn_text(const std::filesystem::path& path, int page) {
    // Writes the text of one page to standard output, without progress messages. Pages count from
    // 1, as they do in the appearance.
    const CommandOutput out = run_shell("mutool draw -q -F txt -o - " + shell_quote(path.string()) +
                                        " " + std::to_string(page));
    return out.output;
}

struct MarkCase {
    // Used as the test name, so letters, digits and underscores only.
    std::string name;
    // The key of the sample to sign; it must have the page the appearance names.
    std::string sample;
    PdfSignatureAppearance appearance;
};

// Without this GoogleTest would print the parameter as raw bytes in its failure messages.
void PrintTo(const MarkCase& mark, std::ostream* out) {
    *out << mark.name;
}

class VisibleMark : public PdfVerification, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(VisibleMark, IsValidForEveryVerifierAndReadable) {
    const MarkCase& mark = GetParam();
    const Bytes& original = sample(mark.sample);
    PdfSignatureOptions options;
    // Setting an appearance is what makes the signature visible; otherwise its widget has no area.
    options.appearance = mark.appearance;
    const std::filesystem::path path =
        write("marca.pdf",
              signed_file(original, options, signer_with(KeyType::Rsa2048, "Beatriz Souza")));
    EXPECT_THAT(signed_pdf_problems(original, path, 1), IsEmpty())
        << joined(signed_pdf_problems(original, path, 1));
    const PdfBoxReport pdfbox = run_pdfbox_check(path);
    ASSERT_EQ(pdfbox.signatures.size(), 1u) << pdfbox.output;
    EXPECT_EQ(pdfbox.signatures[0].widget_page, mark.appearance.page) << pdfbox.signatures[0].json;
    // The report gives whole numbers, so the requested size is cast to int. The cases use whole
    // sizes and lose nothing by it.
    EXPECT_EQ(pdfbox.signatures[0].widget_width, static_cast<int>(mark.appearance.width))
        << pdfbox.signatures[0].json;
    EXPECT_EQ(pdfbox.signatures[0].widget_height, static_cast<int>(mark.appearance.height))
        << pdfbox.signatures[0].json;
    // The drawn page is read as well as the widget, because a widget of the right size could still
    // have an appearance that shows nothing.
    EXPECT_THAT(drawn_text(path, mark.appearance.page),
                ::testing::HasSubstr("Assinado digitalmente por Beatriz Souza"));
}

// The second case needs a sample of at least three pages. In the third the page is rotated and
// cropped, and the widget must still measure 240 by 60 as asked.
INSTANTIATE_TEST_SUITE_P(
    Pages, VisibleMark,
    ::testing::Values(MarkCase{"first_page", "ghostscript", {1, 72, 72, 260, 60}},
                      MarkCase{"last_page_xref_stream", "qpdf_xref_stream", {3, 300, 100, 250, 70}},
                      MarkCase{"rotated_cropped", "rotated_cropped", {1, 50, 50, 240, 60}}),
    [](const auto& mark) { return mark.param.name; });

// Options the document cannot take, refused before anyone is asked.
struct RefusedOption {
    std::string name;
    PdfSignatureOptions options;
    // A view owns no text. The parameters are created at registration and used later, so it must
    // point at something that lives as long as the program, such as the message constants.
    std::string_view message;
};

void PrintTo(const RefusedOption& refusal, std::ostream* out) {
    *out << refusal.name;
}

class RefusedOptions : public ::testing::TestWithParam<RefusedOption> {};

// The remaining options keep their defaults, so a refusal can be due to the field name alone.
PdfSignatureOptions with_field(const std::string& name) {
    PdfSignatureOptions options;
    options.field_name = name;
    return options;
}

// Leaves the field name unset, so a refusal can be due to the page or the rectangle alone.
PdfSignatureOptions with_mark(PdfSignatureAppearance appearance) {
    PdfSignatureOptions options;
    options.appearance = appearance;
    return options;
}

TEST_P(RefusedOptions, TheCheckAndTheWriterRefuseThem) {
    const RefusedOption& refusal = GetParam();
    // A file whose field "Assinatura do cliente" is empty and whose "Assinatura1" is signed.
    const Bytes document = signed_file(pdf_with_empty_signature_field("Assinatura do cliente"),
                                       with_field(""), signer_with(KeyType::P256, "Primeiro"));
    const PdfInspection inspection = inspect_pdf(document);
    // A try block instead of EXPECT_THROW, because the code and the message of the error are
    // checked too. An exception of another kind leaves the test and fails it.
    try {
        check_pdf_signature_options(document, inspection, refusal.options);
        // Reached just when the check let the options through; without it the test would pass in
        // silence.
        ADD_FAILURE() << refusal.name << " passed the check";
    } catch (const SignerError& e) {
        EXPECT_EQ(e.error_code(), "INVALID_REQUEST");
        EXPECT_EQ(e.user_message(), refusal.message);
    }
    // Preparing the signature must refuse by itself, so a caller that skipped the check is stopped
    // as well.
    EXPECT_THROW(prepare_pdf_signature(document, inspection, refusal.options), InvalidRequestError);
}

// The document has one page, so page 2 does not exist, and page 0 does not either, since pages
// count from 1. The rectangle from 550 with a width of 100 ends at 650, beyond the right edge; the
// one at -5 begins below the page.
INSTANTIATE_TEST_SUITE_P(
    Options, RefusedOptions,
    ::testing::Values(
        RefusedOption{"unknown_field", with_field("Testemunha"), messages::pdf_field_not_found},
        RefusedOption{"signed_field", with_field("Assinatura1"),
                      messages::pdf_field_already_signed},
        RefusedOption{"page_beyond_the_last", with_mark({2, 10, 10, 100, 40}),
                      messages::pdf_page_not_found},
        RefusedOption{"page_zero", with_mark({0, 10, 10, 100, 40}), messages::pdf_page_not_found},
        RefusedOption{"rectangle_past_the_right_edge", with_mark({1, 550, 10, 100, 40}),
                      messages::pdf_rectangle_outside_page},
        RefusedOption{"rectangle_below_the_page", with_mark({1, 10, -5, 100, 40}),
                      messages::pdf_rectangle_outside_page}),
    [](const auto& refusal) { return refusal.param.name; });

// Refused before anyone is asked, with the code and the words the page shows.
struct Refusal {
    std::string name;
    // Receives the test's temporary directory for samples that need an outside program; the others
    // ignore it. A function pointer, so the lambdas cannot capture anything.
    Bytes (*make)(const std::filesystem::path&);
    // Separates a document that cannot be read or is encrypted from one that is readable but
    // locked against changes.
    std::string code;
    std::string_view message;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class RefusedPdf : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedPdf, InspectionThrowsTheRightError) {
    TempDir dir;
    const Refusal& refusal = GetParam();
    // Built outside the try block, so an error while making the sample fails the test and is not
    // mistaken for the refusal.
    const Bytes bytes = refusal.make(dir.path());
    try {
        // No signer and no options take part: the inspection alone must refuse these files.
        inspect_pdf(bytes);
        ADD_FAILURE() << refusal.name << " was accepted";
    } catch (const SignerError& e) {
        EXPECT_EQ(e.error_code(), refusal.code);
        EXPECT_EQ(e.user_message(), refusal.message);
    }
}

// Files that cannot be read as a PDF and files that can be but are damaged share a code and differ
// in the message, so the message has to be compared too.
INSTANTIATE_TEST_SUITE_P(
    Files, RefusedPdf,
    ::testing::Values(
        Refusal{"user_password",
                [](const std::filesystem::path& d) {
                    // Both passwords are set here. The next case leaves the first one empty, and
                    // the answer must be the same.
                    return encrypted_pdf(d, hand_written_pdf(), "usuario", "dono");
                },
                "INVALID_DOCUMENT", messages::pdf_encrypted},
        Refusal{"owner_password_only",
                [](const std::filesystem::path& d) {
                    return encrypted_pdf(d, hand_written_pdf(), "", "dono");
                },
                "INVALID_DOCUMENT", messages::pdf_encrypted},
        Refusal{"certified_no_changes",
                [](const std::filesystem::path&) { return certified_no_changes_pdf(); },
                "DOCUMENT_LOCKED", messages::document_locked},
        Refusal{"not_a_pdf", [](const std::filesystem::path&) { return not_a_pdf(); },
                "INVALID_DOCUMENT", messages::pdf_invalid},
        Refusal{"header_after_1024_bytes",
                [](const std::filesystem::path&) { return pdf_header_too_late(); },
                "INVALID_DOCUMENT", messages::pdf_invalid},
        Refusal{"empty", [](const std::filesystem::path&) { return Bytes{}; }, "INVALID_DOCUMENT",
                messages::pdf_invalid},
        Refusal{"damaged_xref", [](const std::filesystem::path&) { return damaged_xref_pdf(); },
                "INVALID_DOCUMENT", messages::pdf_damaged},
        // Without its trailer nothing can be rebuilt; without only its last line qpdf rebuilds
        // the table from the objects.
        Refusal{"truncated_half",
                [](const std::filesystem::path& d) {
                    // Kept in a variable because the cut depends on the size. Ghostscript output
                    // may differ in length between installations, so half is computed, not written
                    // as a number.
                    const Bytes whole = ghostscript_pdf(d, 3);
                    return truncated_pdf(whole, whole.size() / 2);
                },
                "INVALID_DOCUMENT", messages::pdf_invalid},
        Refusal{
            "truncated_startxref",
            [](const std::filesystem::path& d) { return truncated_pdf(ghostscript_pdf(d, 3), 20); },
            "INVALID_DOCUMENT", messages::pdf_damaged}),
    [](const auto& refusal) { return refusal.param.name; });

}  // namespace
}  // namespace quorvel::test
