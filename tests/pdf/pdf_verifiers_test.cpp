// The verifiers of signed PDFs must be able to say no, and the sample PDFs must be what their
// names claim, before either is trusted to judge the agent's signatures.

#include "support/pdf_verifiers.hpp"
#include "support/pdf_samples.hpp"
#include "support/shell.hpp"
#include "support/test_pki.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A signature mupdf makes itself (adbe.pkcs7.detached, with a signing-time): valid for every
// verifier, but not a PAdES AD-RB signature.
class SignedByMutool : public ::testing::Test {
protected:
    void SetUp() override {
        original_ = pdf_with_empty_signature_field("Assinatura do cliente");
        signed_ =
            signed_by_mupdf(dir_.path(), original_, 6, TestPki::shared().issue(KeyType::Rsa2048));
        write_file(signed_path(), signed_);
    }

    std::filesystem::path signed_path() const { return dir_ / "assinado.pdf"; }

    // A copy of the signed file changed by `change`.
    std::filesystem::path altered(const std::string& name, void (*change)(Bytes&)) const {
        Bytes bytes = signed_;
        change(bytes);
        const std::filesystem::path path = dir_ / name;
        write_file(path, bytes);
        return path;
    }

    TempDir dir_;
    Bytes original_;
    Bytes signed_;
};

void flip_a_byte_of_the_page_text(Bytes& bytes) {
    const std::string text = "Contrato de teste";
    const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    ASSERT_NE(at, bytes.end());
    *at ^= 0x20;  // 'C' becomes 'c'; the byte range still covers it
}

void append_a_comment(Bytes& bytes) {
    const std::string comment = "\n% depois da assinatura\n";
    bytes.insert(bytes.end(), comment.begin(), comment.end());
}

TEST_F(SignedByMutool, EveryVerifierAcceptsTheUntouchedSignature) {
    const PdfsigReport pdfsig = run_pdfsig(signed_path());
    ASSERT_EQ(pdfsig.signatures.size(), 1u) << pdfsig.output;
    EXPECT_TRUE(pdfsig.signatures[0].valid()) << pdfsig.output;
    EXPECT_EQ(pdfsig.signatures[0].field_name, "Assinatura do cliente");
    EXPECT_EQ(pdfsig.signatures[0].total_document_signed, true);
    // NSS knows nothing of the test CA; what it says is recorded, not required.
    EXPECT_FALSE(pdfsig.signatures[0].certificate_validation.empty()) << pdfsig.output;

    const MutoolReport mutool = run_mutool_verify(signed_path());
    ASSERT_EQ(mutool.signatures.size(), 1u) << mutool.output;
    EXPECT_TRUE(mutool.signatures[0].valid()) << mutool.output;
    EXPECT_TRUE(mutool.signatures[0].unchanged()) << mutool.output;
    EXPECT_EQ(mutool.signatures[0].object_number, 6);
    EXPECT_THAT(mutool.signatures[0].certificate_verdict, HasSubstr("Certificate"))
        << mutool.output;

    const PdfBoxReport pdfbox = run_pdfbox_check(signed_path());
    ASSERT_EQ(pdfbox.status, 0) << pdfbox.output;
    ASSERT_EQ(pdfbox.signatures.size(), 1u) << pdfbox.output;
    const PdfBoxSignature& s = pdfbox.signatures[0];
    EXPECT_THAT(s.error, IsEmpty());
    EXPECT_TRUE(s.byte_range_valid) << s.json;
    EXPECT_TRUE(s.covers_whole_file) << s.json;
    EXPECT_TRUE(s.gap_is_contents) << s.json;
    EXPECT_TRUE(s.cms_detached) << s.json;
    EXPECT_TRUE(s.cms_signature_valid) << s.json;
    EXPECT_TRUE(s.message_digest_matches) << s.json;
    EXPECT_EQ(s.filter, "Adobe.PPKLite");

    EXPECT_TRUE(run_qpdf_check(signed_path()).clean());
}

TEST_F(SignedByMutool, ThePadesRulesRefuseASignatureWithoutThePolicy) {
    const PdfBoxReport pdfbox = run_pdfbox_check(signed_path());
    ASSERT_EQ(pdfbox.signatures.size(), 1u) << pdfbox.output;
    const std::vector<std::string> problems = pades_problems(pdfbox.signatures[0]);
    EXPECT_THAT(problems, ::testing::Contains("no signature-policy-identifier"));
    EXPECT_THAT(problems, ::testing::Contains("a signing-time attribute is present"));
    EXPECT_THAT(problems, ::testing::Contains("/SubFilter is adbe.pkcs7.detached"));
    EXPECT_THAT(signed_pdf_problems(original_, signed_path(), 1), Not(IsEmpty()));
}

TEST_F(SignedByMutool, AByteChangedInsideTheRangeIsAnInvalidSignatureForEveryVerifier) {
    const std::filesystem::path bad = altered("alterado.pdf", flip_a_byte_of_the_page_text);

    const PdfsigReport pdfsig = run_pdfsig(bad);
    ASSERT_EQ(pdfsig.signatures.size(), 1u) << pdfsig.output;
    EXPECT_FALSE(pdfsig.signatures[0].valid()) << pdfsig.output;

    const MutoolReport mutool = run_mutool_verify(bad);
    ASSERT_EQ(mutool.signatures.size(), 1u) << mutool.output;
    EXPECT_FALSE(mutool.signatures[0].valid()) << mutool.output;
    EXPECT_THAT(mutool.signatures[0].digest_verdict, HasSubstr("Digest error"));

    const PdfBoxReport pdfbox = run_pdfbox_check(bad);
    ASSERT_EQ(pdfbox.signatures.size(), 1u) << pdfbox.output;
    EXPECT_FALSE(pdfbox.signatures[0].cms_signature_valid) << pdfbox.signatures[0].json;
    EXPECT_FALSE(pdfbox.signatures[0].message_digest_matches) << pdfbox.signatures[0].json;
}

TEST_F(SignedByMutool, BytesAfterTheSignatureLeaveItValidButNotOverTheWholeFile) {
    const std::filesystem::path longer = altered("acrescido.pdf", append_a_comment);

    const PdfsigReport pdfsig = run_pdfsig(longer);
    ASSERT_EQ(pdfsig.signatures.size(), 1u) << pdfsig.output;
    EXPECT_TRUE(pdfsig.signatures[0].valid()) << pdfsig.output;
    EXPECT_EQ(pdfsig.signatures[0].total_document_signed, false) << pdfsig.output;

    const MutoolReport mutool = run_mutool_verify(longer);
    ASSERT_EQ(mutool.signatures.size(), 1u) << mutool.output;
    EXPECT_TRUE(mutool.signatures[0].valid()) << mutool.output;
    EXPECT_FALSE(mutool.signatures[0].unchanged()) << mutool.output;

    const PdfBoxReport pdfbox = run_pdfbox_check(longer);
    ASSERT_EQ(pdfbox.signatures.size(), 1u) << pdfbox.output;
    EXPECT_TRUE(pdfbox.signatures[0].cms_signature_valid) << pdfbox.signatures[0].json;
    EXPECT_FALSE(pdfbox.signatures[0].covers_whole_file) << pdfbox.signatures[0].json;
}

TEST(PdfVerifiers, AFileWithoutSignaturesHasNoneForAnyVerifier) {
    TempDir dir;
    const Bytes original = hand_written_pdf();
    write_file(dir / "sem.pdf", original);
    EXPECT_THAT(run_pdfsig(dir / "sem.pdf").signatures, IsEmpty());
    EXPECT_THAT(run_mutool_verify(dir / "sem.pdf").signatures, IsEmpty());
    const PdfBoxReport pdfbox = run_pdfbox_check(dir / "sem.pdf");
    EXPECT_EQ(pdfbox.status, 0) << pdfbox.output;
    EXPECT_THAT(pdfbox.signatures, IsEmpty());
    // Unchanged bytes are no signed file either.
    EXPECT_THAT(signed_pdf_problems(original, dir / "sem.pdf", 1), Not(IsEmpty()));
}

TEST(PdfVerifiers, StartsWithBytes) {
    const Bytes whole{1, 2, 3, 4};
    EXPECT_TRUE(starts_with_bytes(whole, Bytes{1, 2}));
    EXPECT_TRUE(starts_with_bytes(whole, whole));
    EXPECT_TRUE(starts_with_bytes(whole, Bytes{}));
    EXPECT_FALSE(starts_with_bytes(whole, Bytes{1, 3}));
    EXPECT_FALSE(starts_with_bytes(Bytes{1, 2}, whole));
}

// Each sample is what its name says, as qpdf reads it.
struct SampleShape {
    std::string name;
    Bytes (*make)(const std::filesystem::path&);
    std::string qpdf_options;   // what to ask qpdf
    std::string expected_text;  // what qpdf must answer
    bool check_clean;           // qpdf --check finds nothing wrong
};

void PrintTo(const SampleShape& shape, std::ostream* out) {
    *out << shape.name;
}

class PdfSampleShapes : public ::testing::TestWithParam<SampleShape> {};

TEST_P(PdfSampleShapes, QpdfReadsTheSampleAsDescribed) {
    TempDir dir;
    const SampleShape& shape = GetParam();
    write_file(dir / "amostra.pdf", shape.make(dir.path()));
    const CommandOutput out =
        run_shell("qpdf " + shape.qpdf_options + " " + shell_quote((dir / "amostra.pdf").string()));
    EXPECT_THAT(out.output, HasSubstr(shape.expected_text));
    if (shape.check_clean) {
        EXPECT_TRUE(run_qpdf_check(dir / "amostra.pdf").clean())
            << run_qpdf_check(dir / "amostra.pdf").output;
    }
}

Bytes ghostscript_three_pages(const std::filesystem::path& dir) {
    return ghostscript_pdf(dir, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, PdfSampleShapes,
    ::testing::Values(
        SampleShape{"ghostscript", ghostscript_three_pages, "--show-npages", "3", true},
        SampleShape{"xref_stream",
                    [](const std::filesystem::path& d) {
                        return qpdf_rewrite(d, ghostscript_pdf(d, 2), "--object-streams=generate");
                    },
                    "--show-xref", "compressed; stream", true},
        SampleShape{"linearized",
                    [](const std::filesystem::path& d) {
                        return qpdf_rewrite(d, ghostscript_pdf(d, 2), "--linearize");
                    },
                    "--check-linearization", "no linearization errors", true},
        SampleShape{"incremental_update",
                    [](const std::filesystem::path&) { return pdf_with_incremental_update(); },
                    "--show-object=4 --filtered-stream-data", "segunda versao", true},
        SampleShape{"hybrid", [](const std::filesystem::path&) { return hybrid_pdf(); },
                    "--show-object=5", "/BaseFont /Helvetica", true},
        SampleShape{"empty_signature_field",
                    [](const std::filesystem::path&) {
                        return pdf_with_empty_signature_field("Campo vazio");
                    },
                    "--show-object=6", "/FT /Sig", true},
        SampleShape{"rotated_cropped",
                    [](const std::filesystem::path&) { return rotated_cropped_pdf(); },
                    "--show-object=3", "/Rotate 90", true},
        SampleShape{"user_password",
                    [](const std::filesystem::path& d) {
                        return encrypted_pdf(d, hand_written_pdf(), "usuario", "dono");
                    },
                    "--show-encryption", "Incorrect password supplied", false},
        SampleShape{"owner_password_only",
                    [](const std::filesystem::path& d) {
                        return encrypted_pdf(d, hand_written_pdf(), "", "dono");
                    },
                    "--password=dono --show-encryption", "User password = \n", false},
        SampleShape{"certified_no_changes",
                    [](const std::filesystem::path&) { return certified_no_changes_pdf(); },
                    "--show-object=7", "/P 1", true},
        SampleShape{"damaged_xref", [](const std::filesystem::path&) { return damaged_xref_pdf(); },
                    "--check", "Attempting to reconstruct cross-reference table", false},
        SampleShape{
            "truncated_startxref",
            [](const std::filesystem::path& d) { return truncated_pdf(ghostscript_pdf(d, 2), 20); },
            "--check", "Attempting to reconstruct cross-reference table", false},
        SampleShape{"truncated_half",
                    [](const std::filesystem::path& d) {
                        const Bytes whole = ghostscript_pdf(d, 2);
                        return truncated_pdf(whole, whole.size() / 2);
                    },
                    "--check", "unable to find trailer dictionary", false}),
    [](const auto& sample) { return sample.param.name; });

}  // namespace
}  // namespace quorvel::test
