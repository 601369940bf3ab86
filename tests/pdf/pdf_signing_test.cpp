// PDFs signed by sign_pdf and checked by programs that know nothing of this code: pdfsig
// (poppler, NSS), mutool, qpdf --check, and pdftotext for the visible mark.
#include "signing/pdf_signing.hpp"

#include "core/errors.hpp"
#include "pdf_identity.hpp"
#include "pdf_samples.hpp"
#include "support/shell.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Each search resumes one character past the start of the last match, not past its end, so
// overlapping matches count too: "aa" is found twice in "aaa". The phrases looked for below cannot
// overlap themselves, so for them this is the plain count.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Signs `original` and writes the result into `dir`; returns its path.
fs::path sign_into(const TempDir& dir, const std::string& name, const std::string& original,
                   const std::shared_ptr<Signer>& signer, const PdfSignatureOptions& options = {}) {
    // The inspection has to describe the very bytes being signed, so both arguments are made from
    // `original`.
    const SignedPdf signed_pdf =
        sign_pdf(as_bytes(original), inspect_pdf(as_bytes(original)), options, signer);
    const fs::path path = dir / name;
    // sign_pdf returns just the bytes to append. The original stays unchanged at the front, which
    // keeps a signature already in it valid, since that signature covers a byte range of the file.
    write_file(path, to_bytes(original + to_text(signed_pdf.update)));
    return path;
}

// pdfsig, mutool and qpdf on a signed file of `signatures` signatures: every one valid, the last
// covering the whole file, the structure sound.
void expect_verified(const fs::path& file, std::size_t signatures) {
    const std::string quoted = shell_quote(file.string());
    // Error output is merged into the captured text, so a failing expectation prints what the tool
    // complained about.
    const CommandOutput pdfsig = run_shell("pdfsig " + quoted + " 2>&1");
    EXPECT_EQ(occurrences(pdfsig.output, "Signature Validation: Signature is Valid."), signatures)
        << pdfsig.output;
    EXPECT_EQ(occurrences(pdfsig.output, "ETSI.CAdES.detached"), signatures) << pdfsig.output;
    // The search for the coverage line starts at the last signature's block. Searching from the
    // beginning would let an earlier signature satisfy it. ASSERT_NE leaves this helper alone, so
    // the calling test still goes on after it.
    const std::size_t last = pdfsig.output.rfind("Signature #");
    ASSERT_NE(last, std::string::npos) << pdfsig.output;
    EXPECT_NE(pdfsig.output.find("Total document signed", last), std::string::npos)
        << pdfsig.output;

    const CommandOutput mutool = run_shell("mutool sign -v " + quoted + " 2>&1");
    EXPECT_EQ(mutool.status, 0) << mutool.output;
    EXPECT_EQ(occurrences(mutool.output, "Verifying signature"), signatures) << mutool.output;
    // One occurrence is right for any number of signatures: an earlier one is followed by the
    // update of the next, so only the last can report an unchanged document. Three signatures give
    // three "Verifying signature" lines and one of these.
    EXPECT_EQ(occurrences(mutool.output, "The document is unchanged since signing."), 1u)
        << mutool.output;
    // A problem with a digest would be reported with this word, so it must be absent. What mutool
    // says of the certificates is not checked here.
    EXPECT_EQ(occurrences(mutool.output, "Digest"), 0u) << mutool.output;

    const CommandOutput check = run_shell("qpdf --check " + quoted + " 2>&1");
    // qpdf exits with a status other than zero for warnings as well as errors, so zero also rules
    // out a file it had to repair.
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos)
        << check.output;
}

// A file as each kind of producer writes it.
struct Producer {
    const char* name;
    // A plain function pointer: the lambdas below convert to it because they capture nothing. The
    // sample is built when a test calls it, not when the tests are registered.
    std::string (*make)();
};
// GoogleTest finds this by overload and prints the name in place of the raw bytes of the struct.
void PrintTo(const Producer& c, std::ostream* os) {
    *os << c.name;
}
const Producer PRODUCERS[] = {
    {"Table", [] { return plain_pdf(2); }},
    {"ObjectStreams", [] { return rewrite(plain_pdf(2), Layout::object_streams); }},
    {"Linearised", [] { return rewrite(plain_pdf(3), Layout::linearised); }},
    {"Hybrid", hybrid_pdf},
    {"Ghostscript",
     [] {
         // The directory goes away when the lambda returns, after the file has been read into the
         // returned string.
         TempDir dir;
         const std::string out = (dir / "gs.pdf").string();
         const CommandOutput made = run_shell(
             "gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile=" + shell_quote(out) +
             " -c '/Helvetica findfont 20 scalefont setfont 72 700 moveto (Contrato) show "
             "showpage' 2>&1");
         // An ASSERT cannot be used in a function that returns a value, so a failed run is
         // recorded here and the test carries on with whatever can be read.
         EXPECT_EQ(made.status, 0) << made.output;
         return to_text(read_file(out));
     }},
};

class SignPdfVerifiedTest : public ::testing::TestWithParam<std::tuple<KeyType, Producer>> {};

TEST_P(SignPdfVerifiedTest, EveryVerifierAcceptsTheSignature) {
    const auto signer = pdf_signer(std::get<0>(GetParam()));
    TempDir dir;
    const fs::path file = sign_into(dir, "assinado.pdf", std::get<1>(GetParam()).make(), signer);
    expect_verified(file, 1);
    // expect_verified keeps its report to itself, so pdfsig runs once more to read the signer's
    // name.
    const std::string report = run_shell("pdfsig " + shell_quote(file.string()) + " 2>&1").output;
    EXPECT_NE(report.find("Signer Certificate Common Name: Maria da Silva"), std::string::npos)
        << report;
}

// Three key types by five producers make fifteen tests. The producer's name becomes part of the
// test name, so it must hold just letters, digits or underscores and be unique in the table.
INSTANTIATE_TEST_SUITE_P(KeysAndProducers, SignPdfVerifiedTest,
                         ::testing::Combine(::testing::Values(KeyType::Rsa2048, KeyType::P256,
                                                              KeyType::P384),
                                            ::testing::ValuesIn(PRODUCERS)),
                         [](const auto& param_info) {
                             return key_type_test_name(std::get<0>(param_info.param)) + "_" +
                                    std::get<1>(param_info.param).name;
                         });

// Each round signs the file left by the round before, with another key type and holder, and checks
// all the signatures again: 1, then 2, then 3. A later update that disturbed an earlier signature
// would lower the count of valid ones.
TEST(SignPdfVerifiedTest, ASecondSignerLeavesTheFirstSignatureValid) {
    TempDir dir;
    const fs::path first = sign_into(dir, "um.pdf", plain_pdf(2), pdf_signer(KeyType::Rsa2048));
    expect_verified(first, 1);
    const fs::path second = sign_into(dir, "dois.pdf", to_text(read_file(first)),
                                      pdf_signer(KeyType::P256, Holder::e_cnpj));
    expect_verified(second, 2);
    const fs::path third = sign_into(dir, "tres.pdf", to_text(read_file(second)),
                                     pdf_signer(KeyType::P384, Holder::e_cpf));
    expect_verified(third, 3);
}

TEST(SignPdfVerifiedTest, APreparedFieldIsSignedInPlace) {
    TempDir dir;
    PdfSignatureOptions options;
    // Naming a field asks for the existing one to be signed. The report must show that name, not
    // one made up for a new field.
    options.field_name = "Contratante";
    const fs::path file =
        sign_into(dir, "campo.pdf", pdf_with_empty_field(), pdf_signer(KeyType::P256), options);
    expect_verified(file, 1);
    const std::string report = run_shell("pdfsig " + shell_quote(file.string()) + " 2>&1").output;
    EXPECT_NE(report.find("Signature Field Name: Contratante"), std::string::npos) << report;
}

TEST(SignPdfVerifiedTest, TheVisibleMarkIsReadableText) {
    TempDir dir;
    PdfSignatureOptions options;
    options.reason = "Aprovação do contrato";
    options.location = "São Paulo";
    // Page, x, y, width and height: a mark on page 2, 260 wide and 50 high, with its corner at 72,
    // 72.
    options.appearance = PdfSignatureAppearance{2, 72, 72, 260, 50};
    const fs::path file = sign_into(dir, "marca.pdf", plain_pdf(2),
                                    pdf_signer(KeyType::Rsa2048, Holder::e_cpf), options);
    expect_verified(file, 1);
    const std::string quoted = shell_quote(file.string());
    // Limiting the text to page 2 shows that the mark is there, and the same search on page 1
    // further down shows that it is nowhere else in this two-page file.
    const CommandOutput text = run_shell("pdftotext -layout -f 2 -l 2 " + quoted + " - 2>&1");
    EXPECT_NE(text.output.find("Assinado digitalmente por Maria da Silva"), std::string::npos)
        << text.output;
    EXPECT_NE(text.output.find("CPF: 123.456.789-09"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("UTC"), std::string::npos) << text.output;
    const CommandOutput first_page = run_shell("pdftotext -f 1 -l 1 " + quoted + " - 2>&1");
    EXPECT_EQ(first_page.output.find("Assinado digitalmente"), std::string::npos)
        << first_page.output;
}

TEST(SignPdfVerifiedTest, ASmallMarkStillDrawsTheHolderInTheSmallestSize) {
    TempDir dir;
    PdfSignatureOptions options;
    // A mark of 120 by 24 has little room for text. The test asks for the holder's name alone, not
    // for the complete first line as in the larger mark.
    options.appearance = PdfSignatureAppearance{1, 10, 10, 120, 24};
    const fs::path file =
        sign_into(dir, "pequena.pdf", plain_pdf(1), pdf_signer(KeyType::P256), options);
    expect_verified(file, 1);
    const CommandOutput text =
        run_shell("pdftotext -raw " + shell_quote(file.string()) + " - 2>&1");
    EXPECT_NE(text.output.find("Maria da Silva"), std::string::npos) << text.output;
}

}  // namespace
}  // namespace quorvel::test
