/*
 * Signs small files into temporary folders with an in-process signer and checks each result from
 * several sides: the outcome returned, the lines logged, the signer's call count, the statistics
 * and what lies on disk. The fixture supplies a source file, a signer, counters and a log capture,
 * and its sign() passes them to sign_file_into_folder. The tests follow the order in which a
 * signing can stop: checks of the input, the destination folder, reading, the signature, writing.
 * Statistics change only when an envelope was written, so failures are expected to leave the count
 * at 0.
 */
#include "signing/file_signing.hpp"

#include "core/errors.hpp"
#include "crypto_test_helpers.hpp"
#include "state/agent_state.hpp"
#include "support/log_capture.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// The capture is read by this exact name, so lines logged under another name would be missing from
// the comparisons.
const char* const LOGGER = "quorvel.gui.tab_sign_file";
using Status = FileSigningOutcome::Status;

class FileSigningTest : public ::testing::Test {
protected:
    FileSigningTest()
        : signer(std::make_shared<TestSigner>(TestPki::shared().issue(KeyType::P256),
                                              TestPki::shared().chain())) {
        // Every test starts from this file. Its text has 17 bytes, the doc_bytes=17 expected in
        // the log.
        source = dir / "contrato.pdf";
        write_file(source, as_bytes("%PDF-1.7 contrato"));
    }

    // The signer is a parameter rather than the member, so that a test can pass none at all.
    FileSigningOutcome sign(const std::string& from, const std::string& into,
                            std::shared_ptr<Signer> with) {
        return sign_file_into_folder(from, into, with, stats);
    }

    // The names inside a folder, so that a test can tell that nothing was written there.
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is read in no particular order; sorting makes two listings comparable. Only
        // the folder's own level is read, not the folders inside it.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    fs::path source;
    std::shared_ptr<TestSigner> signer;
    Stats stats;
    LogCapture capture;
};

TEST_F(FileSigningTest, WritesAnEnvelopeThatVerifiesAndRecordsTheOutputName) {
    // Neither level exists yet, so this also covers creating the parents of the destination.
    const fs::path folder = dir / "novas" / "pastas";
    const FileSigningOutcome outcome = sign(source.string(), folder.string(), signer);

    ASSERT_EQ(outcome.status, Status::saved) << outcome.error;
    // The suffix is added to the whole name and does not replace the extension.
    const fs::path output = folder / "contrato.pdf.p7s";
    EXPECT_EQ(outcome.path, output.string());
    EXPECT_FALSE(outcome.signer_error);
    // Checks the envelope independently of the code that wrote it, up to the test root, and yields
    // the content it carries, which must equal the source.
    const Verification verified =
        verify_with_openssl(read_file(output), TestPki::shared().root().cert.get());
    EXPECT_TRUE(verified.ok) << verified.detail;
    EXPECT_EQ(std::string(verified.content.begin(), verified.content.end()), "%PDF-1.7 contrato");
    EXPECT_EQ(signer->sign_calls.load(), 1);

    const auto [count, last] = stats.snapshot();
    EXPECT_EQ(count, 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->name, "contrato.pdf.p7s");
    EXPECT_TRUE(last->ok);
    // Compares the complete list, so an extra line or another order fails as well.
    EXPECT_EQ(capture.messages(LOGGER),
              (std::vector<std::string>{"sign_file.start path=" + source.string() + " doc_bytes=17",
                                        "sign_file.saved path=" + output.string()}));
}

// Every refusal before the signature: what it reports, the one line it logs, and that nothing was
// signed, written or recorded.
TEST_F(FileSigningTest, RefusalsComeInOrderAndLeaveNothingBehind) {
    const fs::path plain_file = dir / "ocupado.txt";
    write_file(plain_file, as_bytes("x"));
    const fs::path folder = dir / "saida";
    struct Case {
        std::string name, source, folder;
        bool with_signer;
        Status status;
        std::string path;
        // The whole line, or its beginning when the system's text follows.
        std::string log;
        bool log_is_prefix = false;
    };
    // The cases also fix which refusal wins. With no signer and both fields empty, the missing
    // signer is reported; an empty source is reported when a signer is there.
    const std::vector<Case> cases = {
        {"no signer, whatever the fields hold", source.string(), folder.string(), false,
         Status::no_signer, "", "sign_file.validation certificate_not_loaded"},
        {"no signer and empty fields", "", "", false, Status::no_signer, "",
         "sign_file.validation certificate_not_loaded"},
        {"empty source", "", folder.string(), true, Status::missing_source, "",
         "sign_file.validation missing_input_file"},
        {"empty folder", source.string(), "", true, Status::missing_folder, "",
         "sign_file.validation missing_output_dir"},
        {"source missing", (dir / "sumiu.pdf").string(), folder.string(), true,
         Status::source_not_found, (dir / "sumiu.pdf").string(),
         "sign_file.validation file_not_found path=" + (dir / "sumiu.pdf").string()},
        {"source is a folder", dir.path().string(), folder.string(), true, Status::source_not_found,
         dir.path().string(), "sign_file.validation file_not_found path=" + dir.path().string()},
        {"a file where the folder should be", source.string(), plain_file.string(), true,
         Status::folder_unusable, plain_file.string(),
         "sign_file.os_error create_out_dir path=" + plain_file.string() + " err=", true},
        {"a file in the way of a parent folder", source.string(), (plain_file / "dentro").string(),
         true, Status::folder_unusable, (plain_file / "dentro").string(),
         "sign_file.os_error create_out_dir path=" + (plain_file / "dentro").string() + " err=",
         true},
#ifndef _WIN32
        // A regular file whose reading fails: the process's own memory at address 0.
        {"unreadable source", "/proc/self/mem", folder.string(), true, Status::read_failed,
         "/proc/self/mem", "sign_file.os_error read_source path=/proc/self/mem err=", true},
#endif
    };
    // Taken after ocupado.txt was written, so it holds that file and the source, and later
    // differences come from the cases alone.
    const std::vector<std::string> before = names_in(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts its own lines; without this the second one would already find two.
        capture.clear();
        const FileSigningOutcome outcome =
            sign(c.source, c.folder, c.with_signer ? signer : nullptr);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.path, c.path);
        EXPECT_FALSE(outcome.signer_error);
        const auto lines = capture.messages(LOGGER);
        ASSERT_EQ(lines.size(), 1u);
        if (c.log_is_prefix) {
            // rfind with position 0 tests whether the line begins with the text. What follows
            // "err=" depends on the system, so it is compared with the outcome's error instead of
            // a fixed wording.
            EXPECT_EQ(lines[0].rfind(c.log, 0), 0u) << lines[0];
            EXPECT_FALSE(outcome.error.empty());
            EXPECT_EQ(lines[0].substr(c.log.size()), outcome.error);
        } else {
            EXPECT_EQ(lines[0], c.log);
            EXPECT_TRUE(outcome.error.empty());
        }
    }
    // Checked once after the loop: a single signature in any case would show in the total.
    EXPECT_EQ(signer->sign_calls.load(), 0);
    EXPECT_EQ(stats.snapshot().first, 0);
    // Only the unreadable source gets as far as creating the destination folder.
#ifndef _WIN32
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(names_in(folder).empty());
    // The listing before plus the one new folder, sorted again because names_in returns sorted
    // names.
    std::vector<std::string> after_expected = before;
    after_expected.push_back("saida");
    std::sort(after_expected.begin(), after_expected.end());
    EXPECT_EQ(names_in(dir.path()), after_expected);
#else
    // The unreadable source is not among the cases on Windows, so no case gets as far as creating
    // the folder.
    EXPECT_EQ(names_in(dir.path()), before);
#endif
}

TEST_F(FileSigningTest, AFolderInTheWayOfTheEnvelopeIsAWriteFailure) {
    const fs::path blocked = dir / "contrato.pdf.p7s";
    // The destination is usable, but the name the envelope needs is taken by a folder. The failure
    // therefore comes after the signature, which the count of one call confirms.
    fs::create_directory(blocked);
    const FileSigningOutcome outcome = sign(source.string(), dir.path().string(), signer);

    EXPECT_EQ(outcome.status, Status::write_failed);
    EXPECT_EQ(outcome.path, blocked.string());
    EXPECT_FALSE(outcome.error.empty());
    // The failed write must not remove or replace what stood in its way.
    EXPECT_TRUE(fs::is_directory(blocked));
    EXPECT_EQ(signer->sign_calls.load(), 1);
    EXPECT_EQ(stats.snapshot().first, 0) << "only a written envelope is recorded";
    const auto lines = capture.messages(LOGGER);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("sign_file.start ", 0), 0u);
    EXPECT_EQ(lines[1],
              "sign_file.os_error write_p7s path=" + blocked.string() + " err=" + outcome.error);
}

TEST_F(FileSigningTest, ASignerFailureIsReturnedAndOtherFailuresAreThrown) {
    const fs::path folder = dir / "saida";
    // The test signer raises the stored exception when asked to sign. An error of the signer's own
    // kind comes back inside the outcome, so the caller can show its code and message.
    signer->failure = std::make_exception_ptr(TokenPinIncorrectError());
    const FileSigningOutcome outcome = sign(source.string(), folder.string(), signer);
    EXPECT_EQ(outcome.status, Status::sign_failed);
    ASSERT_TRUE(outcome.signer_error);
    EXPECT_EQ(outcome.signer_error->error_code(), TokenPinIncorrectError().error_code());
    EXPECT_EQ(outcome.signer_error->user_message(), TokenPinIncorrectError().user_message());
    // The code is logged by whoever shows the failure, once it has been seen.
    EXPECT_EQ(
        capture.messages(LOGGER),
        (std::vector<std::string>{"sign_file.start path=" + source.string() + " doc_bytes=17"}));

    // Replaces the stored failure with one that is not a signer error. It has to reach the caller
    // as an exception and not be reported as a failed signature.
    signer->failure = std::make_exception_ptr(std::runtime_error("falha de outra natureza"));
    EXPECT_THROW(sign(source.string(), folder.string(), signer), std::runtime_error);

    // The folder exists although nothing was saved, because it is created before the signature.
    // Listing it would throw if it were missing.
    EXPECT_TRUE(names_in(folder).empty());
    EXPECT_EQ(stats.snapshot().first, 0);
}

}  // namespace
}  // namespace quorvel::test
