/*
 * Calls the signing functions in process and checks what they return, the bytes they produce and
 * the files they leave. It goes from the small parts, such as the lines of the mark, the output
 * name and the move, to sign_pdf, whose update is appended to the original and read back with
 * QPDF. The last tests take sign_pdf_file_beside from a path on disk to a saved file or a refusal.
 * They share a fixture that holds a temporary directory, a source PDF, a signer that counts its
 * calls and the statistics, so a refusal can be shown to have written, counted and signed nothing.
 */
#include "signing/pdf_signing.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/time_text.hpp"
#include "crypto/openssl_util.hpp"
#include "pdf_identity.hpp"
#include "pdf_samples.hpp"
#include "state/agent_state.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using Status = FileSigningOutcome::Status;

// 1766000000 seconds after the epoch is 17/12/2025 19:33:20 UTC: 20439 whole days and 70400
// seconds, which are 19 h, 33 min and 20 s. The 250 microseconds must not show in the mark.
const SigningInstant INSTANT{std::chrono::seconds(1766000000) + std::chrono::microseconds(250)};

TEST(PdfMarkLinesTest, HolderIdentityNumberAndUtcTime) {
    struct Case {
        Holder holder;
        // Compared as a whole, so the order of the lines and the absence of extra ones are checked
        // too.
        std::vector<std::string> lines;
    };
    for (const Case& c : {
             // A holder without an identity number gets two lines, with no empty line in between.
             Case{Holder::plain,
                  {"Assinado digitalmente por Maria da Silva", "Data: 17/12/2025 19:33:20 UTC"}},
             Case{Holder::e_cpf,
                  {"Assinado digitalmente por Maria da Silva", "CPF: 123.456.789-09",
                   "Data: 17/12/2025 19:33:20 UTC"}},
             Case{Holder::e_cnpj,
                  {"Assinado digitalmente por EMPRESA EXEMPLO LTDA:12345678000195",
                   "CNPJ: 12.345.678/0001-95", "Data: 17/12/2025 19:33:20 UTC"}},
         }) {
        EXPECT_EQ(pdf_mark_lines(pdf_signer(KeyType::P256, c.holder), INSTANT), c.lines);
    }
}

TEST(PadesOutputPathTest, BesideTheSourceAndNeverAnExistingName) {
    TempDir dir;
    const std::string source = (dir / "contrato.pdf").string();
    // The source is never created in this test: the name is worked out from the path and from
    // which output names are taken.
    EXPECT_EQ(pades_output_path(source), (dir / "contrato-assinado.pdf").string());
    // Taking the plain name moves the answer on to "(2)", and taking that one to "(3)"; the
    // numbering starts at 2.
    write_file(dir / "contrato-assinado.pdf", as_bytes("x"));
    EXPECT_EQ(pades_output_path(source), (dir / "contrato-assinado (2).pdf").string());
    write_file(dir / "contrato-assinado (2).pdf", as_bytes("x"));
    EXPECT_EQ(pades_output_path(source), (dir / "contrato-assinado (3).pdf").string());
    // Just the last extension is dropped, in whatever case, and the result ends in a lower-case
    // one: "ata.final.PDF" keeps its "ata.final".
    EXPECT_EQ(pades_output_path((dir / "ata.final.PDF").string()),
              (dir / "ata.final-assinado.pdf").string());
}

TEST(MoveWithoutReplacingTest, MovesToAFreeNameAndNeverOverAFile) {
    TempDir dir;
    write_file(dir / "a", as_bytes("novo"));
    write_file(dir / "b", as_bytes("antigo"));
    // The failure comes back as an error code, not as an exception, and both files must keep their
    // contents.
    EXPECT_EQ(files::move_without_replacing(dir / "a", dir / "b"), std::errc::file_exists);
    EXPECT_EQ(to_text(read_file(dir / "a")), "novo");
    EXPECT_EQ(to_text(read_file(dir / "b")), "antigo");
    // An error code converts to false when there was no error, so EXPECT_FALSE means the move
    // succeeded here, and the EXPECT_TRUE for the missing source means it failed.
    EXPECT_FALSE(files::move_without_replacing(dir / "a", dir / "c"));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(to_text(read_file(dir / "c")), "novo");
    EXPECT_TRUE(files::move_without_replacing(dir / "ausente", dir / "d"));
}

TEST(SignPdfTest, NameTimeDigestAndMarkComeFromTheSignerAndTheClock) {
    const auto signer = pdf_signer(KeyType::Rsa2048, Holder::e_cpf);
    const std::string original = plain_pdf(1);
    const PdfInspection inspection = inspect_pdf(as_bytes(original));
    PdfSignatureOptions options;
    options.reason = "Aprovação";
    options.appearance = PdfSignatureAppearance{1, 50, 50, 300, 60};
    // Rounded down because the signing instant has whole seconds. Signing at 10.9 s yields 10 s,
    // which would fall before an unrounded start of 10.5 s.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const SignedPdf signed_pdf = sign_pdf(as_bytes(original), inspection, options, signer);
    const auto after = std::chrono::system_clock::now();
    EXPECT_GE(signed_pdf.signing_instant, before);
    EXPECT_LE(signed_pdf.signing_instant, after);
    EXPECT_EQ(signed_pdf.signing_instant,
              std::chrono::floor<std::chrono::seconds>(signed_pdf.signing_instant));

    const std::string whole = original + to_text(signed_pdf.update);
    // The digest is that of the complete signed file, original and update together, not of the
    // update alone.
    EXPECT_EQ(signed_pdf.signed_sha256, sha256(as_bytes(whole)));
    QPDF pdf;
    // QPDF reads from this buffer without copying it, so `whole` has to outlive `pdf`; being
    // declared earlier, it is destroyed later.
    pdf.processMemoryFile("assinado", whole.data(), whole.size());
    QPDFObjectHandle field = pdf.getRoot().getKey("/AcroForm").getKey("/Fields").getArrayItem(0);
    QPDFObjectHandle signature = field.getKey("/V");
    EXPECT_EQ(signature.getKey("/Name").getUTF8Value(), "Maria da Silva");
    EXPECT_EQ(signature.getKey("/Reason").getUTF8Value(), "Aprovação");
    // The expected date is built from the returned instant, so the time in the file and the time
    // reported to the caller must be the same. INSTANT, for example, would give
    // D:20251217193320+00'00', 23 characters that fit the buffer with their terminator.
    const UtcCalendar c = utc_calendar(signed_pdf.signing_instant);
    char m[32];
    std::snprintf(m, sizeof m, "D:%04d%02u%02u%02lld%02lld%02lld+00'00'", c.year, c.month, c.day,
                  c.hours, c.minutes, c.seconds);
    EXPECT_EQ(signature.getKey("/M").getUTF8Value(), m);
    QPDFObjectHandle appearance = field.getKey("/AP").getKey("/N");
    ASSERT_TRUE(appearance.isStream());
    // getStreamData undoes the stream's filters, so the text can be found whether or not the
    // appearance is compressed.
    const auto data = appearance.getStreamData();
    const std::string content(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    EXPECT_NE(content.find("(CPF: 123.456.789-09) Tj"), std::string::npos) << content;

    // The CMS fills its space but for the zeros after it; the certificates are inside.
    const std::string contents = signature.getKey("/Contents").getStringValue();
    // The length up to the last byte that is not zero. Were the space all zeros, npos + 1 would
    // wrap to 0 and the next expectation would fail.
    const std::size_t used = contents.find_last_not_of('\0') + 1;
    EXPECT_GT(used, cert_to_der(signer->certificate()).size());
    EXPECT_GT(contents.size() - used, 4000u);
    // One signature must cost one use of the key, since a real device may ask its holder each
    // time.
    EXPECT_EQ(signer->sign_calls, 1);
}

TEST(SignPdfTest, WithoutACertificateNothingIsSigned) {
    const std::string original = plain_pdf(1);
    const PdfInspection inspection = inspect_pdf(as_bytes(original));
    EXPECT_THROW(sign_pdf(as_bytes(original), inspection, {}, nullptr),
                 CertificateNotConfiguredError);
    // A signer that exists but holds no certificate is refused with the same error as no signer at
    // all.
    EXPECT_THROW(sign_pdf(as_bytes(original), inspection, {}, std::make_shared<TestSigner>()),
                 CertificateNotConfiguredError);
}

class SignPdfFileBesideTest : public ::testing::Test {
protected:
    // The members below are initialised before this body runs, so the path and the contents are
    // ready to be written.
    SignPdfFileBesideTest() { write_file(source, to_bytes(original)); }

    FileSigningOutcome sign(const fs::path& from) {
        return sign_pdf_file_beside(from.string(), {}, signer, stats);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            out.push_back(entry.path().filename().string());
        }
        // Directory order is unspecified, so the names are sorted before comparing. In byte order
        // a space comes before "-" and "-" before ".", which puts "contrato-assinado (2).pdf"
        // ahead of "contrato-assinado.pdf" and "contrato.pdf" last.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Must stay ahead of `source`, whose initialiser uses it: members are initialised in the order
    // of declaration.
    TempDir dir;
    fs::path source = dir / "contrato.pdf";
    std::string original = plain_pdf(2);
    std::shared_ptr<TestSigner> signer = pdf_signer(KeyType::P256);
    Stats stats;
    LogCapture capture;
};

TEST_F(SignPdfFileBesideTest, WritesTheSignedPdfBesideTheOriginalAndNeverOverAFile) {
    write_file(dir / "contrato-assinado.pdf", as_bytes("de outra pessoa"));
    const FileSigningOutcome first = sign(source);
    ASSERT_EQ(first.status, Status::saved) << first.path;
    EXPECT_EQ(first.path, (dir / "contrato-assinado (2).pdf").string());
    const std::string written = to_text(read_file(first.path));
    // The saved file must begin with every byte of the original; the update can just follow it.
    EXPECT_EQ(written.compare(0, original.size(), original), 0);
    EXPECT_NO_THROW(inspect_pdf(as_bytes(written)));
    EXPECT_EQ(inspect_pdf(as_bytes(written)).has_signatures, true);
    EXPECT_EQ(to_text(read_file(source)), original);
    EXPECT_EQ(to_text(read_file(dir / "contrato-assinado.pdf")), "de outra pessoa");
    // The snapshot pairs the number of signed documents with the entry that carries the name of
    // the output, not that of the source.
    EXPECT_EQ(stats.snapshot().first, 1);
    EXPECT_EQ(stats.snapshot().second->name, "contrato-assinado (2).pdf");

    const FileSigningOutcome second = sign(source);
    ASSERT_EQ(second.status, Status::saved);
    EXPECT_EQ(second.path, (dir / "contrato-assinado (3).pdf").string());
    // No temporary file is left behind.
    EXPECT_EQ(names(),
              (std::vector<std::string>{"contrato-assinado (2).pdf", "contrato-assinado (3).pdf",
                                        "contrato-assinado.pdf", "contrato.pdf"}));
}

TEST_F(SignPdfFileBesideTest, RefusalsLeaveNothingWritten) {
    write_file(dir / "texto.pdf", as_bytes("isto não é um PDF"));
    // The encryption itself is refused, with its own message, even though one of the two passwords
    // is empty.
    write_file(dir / "protegido.pdf", to_bytes(encrypt(original, "", "dono")));
    struct Case {
        fs::path from;
        Status status;
        // Left empty for the cases that are told by their status alone; the loop then skips the
        // signer error.
        std::string message;
    };
    for (const Case& c : {
             Case{dir / "texto.pdf", Status::sign_failed, std::string(messages::pdf_invalid)},
             Case{dir / "protegido.pdf", Status::sign_failed, std::string(messages::pdf_encrypted)},
             Case{dir / "ausente.pdf", Status::source_not_found, {}},
             Case{dir.path(), Status::source_not_found, {}},
         }) {
        const FileSigningOutcome outcome = sign(c.from);
        EXPECT_EQ(outcome.status, c.status) << c.from;
        if (!c.message.empty()) {
            // Stops the test before the error is dereferenced when there is none.
            ASSERT_TRUE(outcome.signer_error) << c.from;
            EXPECT_EQ(outcome.signer_error->user_message(), c.message);
        }
    }
    // The source is good here, so the missing signer is the sole reason to refuse. An empty path,
    // next, has a status of its own, apart from that of a path that leads nowhere.
    EXPECT_EQ(sign_pdf_file_beside(source.string(), {}, nullptr, stats).status, Status::no_signer);
    EXPECT_EQ(sign_pdf_file_beside("", {}, signer, stats).status, Status::missing_source);
    EXPECT_EQ(names(), (std::vector<std::string>{"contrato.pdf", "protegido.pdf", "texto.pdf"}));
    EXPECT_EQ(stats.snapshot().first, 0);
    // Every refusal above came before the key was used.
    EXPECT_EQ(signer->sign_calls, 0);
}

}  // namespace
}  // namespace quorvel::test
