// PDFs signed by the Windows build (qpdf, zlib and libjpeg cross-built, under Wine), then read
// again by the same build and handed to the build machine's verifiers: each signed file goes into
// a folder of its own under QUORVEL_PDF_EXPORT_DIR with the original and the number of signatures
// it holds, and tests/windows/verify-pdfs.sh runs pdfsig, mutool and qpdf --check on it there.
#include "pdf/pdf_inspection.hpp"
#include "pdf_export.hpp"
#include "pdf_samples.hpp"
#include "signing/pdf_signing.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace quorvel::test {
namespace {

std::shared_ptr<TestSigner> signer_named(KeyType key_type, const std::string& name) {
    return std::make_shared<TestSigner>(
        TestPki::shared().issue(key_type, CertOptions::with_cn(name)), TestPki::shared().chain());
}

Bytes signed_once(const Bytes& original, const std::shared_ptr<TestSigner>& signer) {
    const SignedPdf signed_pdf = sign_pdf(original, inspect_pdf(original), {}, signer);
    Bytes whole = original;
    whole.insert(whole.end(), signed_pdf.update.begin(), signed_pdf.update.end());
    return whole;
}

struct Document {
    const char* name;
    std::string (*make)();
};
// What a Windows build can make without the qpdf or gs commands: a plain table, and a file that
// already carries an incremental update (its page text rewritten).
const Document DOCUMENTS[] = {
    {"Table", [] { return plain_pdf(2); }},
    {"EarlierUpdate",
     [] {
         const std::string text = "BT /F1 24 Tf 72 700 Td (Pagina 1, revista) Tj ET";
         return append_update(plain_pdf(1), {{6, "<< /Length " + std::to_string(text.size()) +
                                                     " >>\nstream\n" + text + "\nendstream"}});
     }},
};

class PdfSignedOnWindows : public ::testing::TestWithParam<std::tuple<KeyType, Document>> {};

TEST_P(PdfSignedOnWindows, ReadBackAsSignedAndCertified) {
    const Bytes original = to_bytes(std::get<1>(GetParam()).make());
    const Bytes signed_file =
        signed_once(original, signer_named(std::get<0>(GetParam()), "Maria da Silva"));

    ASSERT_GT(signed_file.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), signed_file.begin()))
        << "the original is a prefix of the signed file";
    const PdfInspection inspection = inspect_pdf(signed_file);
    EXPECT_TRUE(inspection.has_signatures);
    ASSERT_EQ(inspection.signature_fields.size(), 1u);
    EXPECT_EQ(inspection.signature_fields[0].name, "Assinatura1");
    EXPECT_TRUE(inspection.signature_fields[0].is_signed);
    EXPECT_EQ(inspection.docmdp_permission, 2);
    export_for_verifiers(original, signed_file, 1);
}

TEST_P(PdfSignedOnWindows, SecondSignerAfterTheFirst) {
    const Bytes original = to_bytes(std::get<1>(GetParam()).make());
    const Bytes first =
        signed_once(original, signer_named(std::get<0>(GetParam()), "Maria da Silva"));
    const Bytes second = signed_once(first, signer_named(KeyType::Rsa2048, "Jose Pereira"));

    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
    const PdfInspection inspection = inspect_pdf(second);
    ASSERT_EQ(inspection.signature_fields.size(), 2u);
    EXPECT_EQ(inspection.signature_fields[0].name, "Assinatura1");
    EXPECT_EQ(inspection.signature_fields[1].name, "Assinatura2");
    EXPECT_TRUE(inspection.signature_fields[0].is_signed);
    EXPECT_TRUE(inspection.signature_fields[1].is_signed);
    EXPECT_EQ(inspection.docmdp_permission, 2) << "the first signature's certification stays";
    export_for_verifiers(original, second, 2);
}

INSTANTIATE_TEST_SUITE_P(KeysAndDocuments, PdfSignedOnWindows,
                         ::testing::Combine(::testing::Values(KeyType::Rsa2048, KeyType::P256),
                                            ::testing::ValuesIn(DOCUMENTS)),
                         [](const auto& param_info) {
                             return key_type_test_name(std::get<0>(param_info.param)) + "_" +
                                    std::get<1>(param_info.param).name;
                         });

}  // namespace
}  // namespace quorvel::test
