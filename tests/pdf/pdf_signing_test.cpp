#include "signing/pdf_signing.hpp"

#include "core/errors.hpp"
#include "pdf_samples.hpp"
#include "state/agent_state.hpp"
#include "support/shell.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// pdfsig's report of `file`.
std::string pdfsig(const fs::path& file) {
    return run_shell("pdfsig " + shell_quote(file.string()) + " 2>&1").output;
}

// A file as each kind of producer writes it: a plain table, object streams with a
// cross-reference stream, linearised.
struct Producer {
    const char* name;
    std::string (*make)();
};
const Producer PRODUCERS[] = {
    {"Table", [] { return plain_pdf(2); }},
    {"ObjectStreams", [] { return qpdf_rewrite(plain_pdf(2), "--object-streams=generate"); }},
    {"Linearised", [] { return qpdf_rewrite(plain_pdf(3), "--linearize"); }},
    {"Ghostscript",
     [] {
         TempDir dir;
         const std::string out = (dir / "gs.pdf").string();
         const CommandOutput made = run_shell(
             "gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + shell_quote(out) +
             " -c '/Helvetica findfont 20 scalefont setfont 72 700 moveto (Contrato) show "
             "showpage' 2>&1");
         EXPECT_EQ(made.status, 0) << made.output;
         return to_text(read_file(out));
     }},
};

class SignPdfTest : public ::testing::TestWithParam<std::tuple<KeyType, Producer>> {};

TEST_P(SignPdfTest, PdfsigFindsTheSignatureValidAndTheWholeDocumentSigned) {
    const auto signer = std::make_shared<TestSigner>(
        TestPki::shared().issue(std::get<0>(GetParam()), CertOptions::with_cn("Maria da Silva")),
        TestPki::shared().chain());
    const Bytes original = to_bytes(std::get<1>(GetParam()).make());
    const PdfInspection inspection = inspect_pdf(original);
    const SignedPdf signed_pdf = sign_pdf(original, inspection, {}, signer);

    TempDir dir;
    Bytes whole = original;
    whole.insert(whole.end(), signed_pdf.update.begin(), signed_pdf.update.end());
    write_file(dir / "assinado.pdf", whole);
    const std::string report = pdfsig(dir / "assinado.pdf");
    EXPECT_NE(report.find("Signature Validation: Signature is Valid."), std::string::npos)
        << report;
    EXPECT_NE(report.find("Total document signed"), std::string::npos) << report;
    EXPECT_NE(report.find("Maria da Silva"), std::string::npos) << report;
    EXPECT_NE(report.find("ETSI.CAdES.detached"), std::string::npos) << report;
    const CommandOutput check =
        run_shell("qpdf --check " + shell_quote((dir / "assinado.pdf").string()) + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.output;
    const CommandOutput mutool =
        run_shell("mutool sign -v " + shell_quote((dir / "assinado.pdf").string()) + " 2>&1");
    EXPECT_EQ(mutool.status, 0) << mutool.output;
    EXPECT_NE(mutool.output.find("The document is unchanged since signing."), std::string::npos)
        << mutool.output;
}

INSTANTIATE_TEST_SUITE_P(KeysAndProducers, SignPdfTest,
                         ::testing::Combine(::testing::Values(KeyType::Rsa2048, KeyType::P256),
                                            ::testing::ValuesIn(PRODUCERS)),
                         [](const auto& param_info) {
                             return key_type_test_name(std::get<0>(param_info.param)) + "_" +
                                    std::get<1>(param_info.param).name;
                         });

}  // namespace
}  // namespace quorvel::test
