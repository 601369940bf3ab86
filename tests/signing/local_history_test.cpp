// The sign-file tab's signatures in the person's history: one entry once the source was read,
// signed or failed, with "Arquivo local" as who asked and the signer's certificate; nothing for a
// refusal before that.

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"
#include "pdf_samples.hpp"
#include "signing/file_signing.hpp"
#include "signing/pdf_signing.hpp"
#include "state/agent_state.hpp"
#include "state/signature_history.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Every line of the history file read back as an entry (a line that is not one fails the test).
std::vector<HistoryEntry> entries_in(const fs::path& file) {
    std::vector<HistoryEntry> entries;
    // A history file that does not exist leaves the stream unopened, so the loop never runs and
    // the result is empty. A test that expects an entry then fails on its count, not here.
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::optional<HistoryEntry> entry = parse_history_entry(line);
        // EXPECT and not ASSERT, because a fatal assertion cannot return from a function with a
        // result. The check below it keeps the empty optional from being read, and the remaining
        // lines are still parsed.
        EXPECT_TRUE(entry) << line;
        if (entry) entries.push_back(std::move(*entry));
    }
    return entries;
}

Bytes bytes_of(std::string_view text) {
    // One byte per character and no closing zero, so "Contrato de aluguel" gives 19 bytes, the
    // size its entries must hold.
    return Bytes(text.begin(), text.end());
}

class LocalHistoryTest : public ::testing::Test {
protected:
    LocalHistoryTest()
        : signer(std::make_shared<TestSigner>(
              TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Titular Local")),
              TestPki::shared().chain())) {}

    // Works out the expected certificate apart from the history code: the id is the SHA-256 of the
    // certificate's DER bytes in hex, 64 characters, and the holder is the common name issued in
    // the constructor.
    HistoryCertificate signer_certificate() const {
        HistoryCertificate certificate;
        certificate.id = to_hex(sha256(cert_to_der(signer->certificate())));
        certificate.holder = "Titular Local";
        return certificate;
    }

    TempDir dir;
    std::shared_ptr<TestSigner> signer;
    Stats stats;
    // Built from `dir`, so it has to stay declared after it. Creating this object must not create
    // the file: the last test expects no file at all when nothing was recorded.
    SignatureHistory history{dir / "dados" / "historico.jsonl"};
};

TEST_F(LocalHistoryTest, EachLocalSignatureReadFromItsFileIsRecordedOnceWithItsEnd) {
    const Bytes text = bytes_of("Contrato de aluguel");
    const fs::path source = dir / "contrato   final.txt";  // shown with one blank
    write_file(source, text);
    const Bytes pdf = to_bytes(plain_pdf(1));
    const fs::path pdf_source = dir / "acordo.pdf";
    write_file(pdf_source, pdf);
    // The name ends in .pdf but the bytes are plain text, so the file can be read and hashed
    // before the signature finds no place to go.
    const fs::path not_pdf = dir / "falso.pdf";
    write_file(not_pdf, text);
    const fs::path out = dir / "saida";

    struct Case {
        std::string name;
        // A function, so that signing runs inside the loop below and not while the table is built.
        // Some cases change the signer or the output folder just before they sign.
        std::function<FileSigningOutcome()> sign;
        FileSigningOutcome::Status status;
        std::string document;
        Bytes content;
        SignatureFormat format;
        HistoryOutcome outcome;
        std::string error_code;
        // For a signed PDF: the file whose SHA-256 the entry holds.
        std::function<fs::path(const FileSigningOutcome&)> signed_file;
    };
    const auto envelope = [&] {
        return sign_file_into_folder(source.string(), out.string(), signer, stats, &history);
    };
    // The inner lambda outlives this call, so it keeps its own copy of the path. The rest is
    // captured by reference and lives as long as the test.
    const auto beside = [&](const fs::path& from) {
        return
            [&, from] { return sign_pdf_file_beside(from.string(), {}, signer, stats, &history); };
    };
    // The order of the cases matters: the fourth leaves a failure set in the signer, which the
    // fifth clears, and the fifth also needs the envelope saved by the first.
    const std::vector<Case> cases = {
        {"envelope saved", envelope, FileSigningOutcome::Status::saved, "contrato final.txt", text,
         SignatureFormat::cades, HistoryOutcome::signed_ok, "", nullptr},
        {"PDF saved beside", beside(pdf_source), FileSigningOutcome::Status::saved, "acordo.pdf",
         pdf, SignatureFormat::pades, HistoryOutcome::signed_ok, "",
         [](const FileSigningOutcome& o) { return fs::path(o.path); }},
        {"a PDF the signature cannot go into", beside(not_pdf),
         FileSigningOutcome::Status::sign_failed, "falso.pdf", text, SignatureFormat::pades,
         HistoryOutcome::failed, InvalidDocumentError().error_code(), nullptr},
        {"the token refuses its PIN",
         [&] {
             // Stays set in the shared signer after this case returns, until the next case resets
             // it.
             signer->failure = std::make_exception_ptr(TokenPinIncorrectError());
             return envelope();
         },
         FileSigningOutcome::Status::sign_failed, "contrato final.txt", text,
         SignatureFormat::cades, HistoryOutcome::failed, TokenPinIncorrectError().error_code(),
         nullptr},
        {"signed but not saved: a folder in the envelope's place",
         [&] {
             signer->failure = nullptr;
             // The envelope of the first case makes way for a folder of its name.
             fs::remove(out / "contrato   final.txt.p7s");
             // A file cannot be written over a folder, so the signature is made and only the
             // saving fails. The old envelope has to go first, since a folder cannot be created
             // under a name already taken by a file.
             fs::create_directory(out / "contrato   final.txt.p7s");
             return envelope();
         },
         FileSigningOutcome::Status::write_failed, "contrato final.txt", text,
         SignatureFormat::cades, HistoryOutcome::failed, "WRITE_FAILED", nullptr},
    };
    // The history file is kept between cases, so the count grows by one each time: the third case
    // must find 3 entries. Two entries for one signature, or none for a failed one, would break
    // this.
    std::size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileSigningOutcome result = c.sign();
        ASSERT_EQ(result.status, c.status) << result.error;
        const std::vector<HistoryEntry> entries = entries_in(history.file());
        ASSERT_EQ(entries.size(), before + 1);
        before = entries.size();
        // New entries go at the end of the file, so the last one belongs to the case just run.
        const HistoryEntry& entry = entries.back();
        EXPECT_EQ(entry.origin, std::nullopt);
        EXPECT_EQ(entry.site(), HISTORY_LOCAL_FILE);
        EXPECT_EQ(entry.request_id, "");
        EXPECT_EQ(entry.document, c.document);
        // Size and hash describe the source as it was read, not the signed result, and are
        // expected for failed signatures too.
        EXPECT_EQ(entry.size, c.content.size());
        EXPECT_EQ(entry.sha256, to_hex(sha256(c.content)));
        EXPECT_EQ(entry.format, c.format);
        // Stops the test here when there is no certificate, because the next lines dereference it.
        ASSERT_TRUE(entry.certificate);
        EXPECT_EQ(entry.certificate->id, signer_certificate().id);
        EXPECT_EQ(entry.certificate->holder, signer_certificate().holder);
        EXPECT_EQ(entry.certificate->cpf, "");
        EXPECT_EQ(entry.certificate->cnpj, "");
        EXPECT_EQ(entry.outcome, c.outcome);
        EXPECT_EQ(entry.error_code, c.error_code);
        // The nullptr in the table makes an empty function, which tests as false. Only the saved
        // PDF has one; the saved envelope is expected to leave this hash empty too.
        if (c.signed_file) {
            EXPECT_EQ(entry.signed_sha256, to_hex(sha256(read_file(c.signed_file(result)))));
        } else {
            EXPECT_EQ(entry.signed_sha256, "");
        }
        const auto age = std::chrono::system_clock::now() - entry.time;
        EXPECT_GE(age, std::chrono::seconds(0));
        EXPECT_LT(age, std::chrono::minutes(1));
    }
}

TEST_F(LocalHistoryTest, AFailureOutsideTheErrorFamilyIsRecordedAsItLeaves) {
    const fs::path source = dir / "contrato.txt";
    write_file(source, as_bytes("x"));
    // A plain std::runtime_error, unlike the PIN error above, is not turned into a sign_failed
    // outcome. It must reach the caller, and the entry has to be written on its way out.
    signer->failure = std::make_exception_ptr(std::runtime_error("falha de outra natureza"));
    EXPECT_THROW(
        sign_file_into_folder(source.string(), (dir / "saida").string(), signer, stats, &history),
        std::runtime_error);
    const std::vector<HistoryEntry> entries = entries_in(history.file());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].outcome, HistoryOutcome::failed);
    EXPECT_EQ(entries[0].error_code, "INTERNAL_ERROR");
}

TEST_F(LocalHistoryTest, RefusalsBeforeTheFileWasReadRecordNothing) {
    const fs::path source = dir / "contrato.txt";
    write_file(source, as_bytes("x"));
    using Status = FileSigningOutcome::Status;
    // The source exists here, so the missing signer alone causes the refusal.
    EXPECT_EQ(sign_file_into_folder(source.string(), "x", nullptr, stats, &history).status,
              Status::no_signer);
    EXPECT_EQ(sign_file_into_folder("", "x", signer, stats, &history).status,
              Status::missing_source);
    EXPECT_EQ(sign_file_into_folder((dir / "sumiu.txt").string(), (dir / "saida").string(), signer,
                                    stats, &history)
                  .status,
              Status::source_not_found);
    EXPECT_EQ(
        sign_pdf_file_beside((dir / "sumiu.pdf").string(), {}, signer, stats, &history).status,
        Status::source_not_found);
    // The source is a .txt file, yet the answer is no_signer: the signer is checked before the
    // content could be refused as a PDF.
    EXPECT_EQ(sign_pdf_file_beside(source.string(), {}, nullptr, stats, &history).status,
              Status::no_signer);
    // Stronger than an empty list: none of the five refusals may even create the file.
    EXPECT_FALSE(fs::exists(history.file()));
    EXPECT_EQ(signer->sign_calls.load(), 0);
}

}  // namespace
}  // namespace quorvel::test
