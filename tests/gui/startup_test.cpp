/*
 * Checks how the certificate named in the settings is loaded at start-up: when a password is asked
 * for, when the opened file becomes the active signer, and what is logged and shown when it cannot
 * be opened. The fixture writes a real PKCS#12 file and run() hands the settings, the window, the
 * scripted dialogs and the logger to load_certificate_at_startup. A test fills in cfg.cert and
 * queues an answer before run(), then reads the active signer, the stored secrets, the captured
 * log and the recorded dialogs. Error dialogs need the event loop to run before they can be seen.
 */
#include "gui/startup.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "gui_test_support.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <memory>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The loader receives this logger, and the captured records are filtered by the same name, so the
// two must stay equal.
const char* const LOGGER = "quorvel.main";
const QString A1_FAILURE = QStringLiteral(
    "Não foi possível carregar o certificado com a senha informada.\nVocê pode tentar novamente na "
    "aba "
    "Configuração.");

class StartupTest : public ::testing::Test {
protected:
    // The file name contains a blank, so the prompt test also shows that such a name is displayed
    // whole.
    StartupTest() {
        pfx = dir / "meu certificado.pfx";
        write_pkcs12(pfx, TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Arranque")),
                     TestPki::shared(), P12Options{std::string("segredo")});
    }

    void run() { load_certificate_at_startup(signers, &window, dialogs, logger); }

    // The error dialog is posted, not shown in place: it appears once the event loop runs.
    void expect_posted_error(const QString& text) {
        // A caller that checks several errors in a row must clear the recorded dialogs first, or
        // the previous error fails this check.
        EXPECT_TRUE(dialogs.shown_of(DialogKind::Error).empty())
            << "shown before the event loop ran";
        spin_events(50ms);
        const auto errors = dialogs.shown_of(DialogKind::Error);
        // Stops before errors[0] is read from an empty list. It leaves only this helper; the
        // calling test goes on.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].title, QStringLiteral("Certificado"));
        EXPECT_EQ(errors[0].text, text);
        EXPECT_EQ(errors[0].parent, &window);
    }

    // Nothing signals that a dialog will not come, so the loop runs for a fixed time in which a
    // posted one would appear.
    void expect_no_posted_error() {
        spin_events(30ms);
        EXPECT_TRUE(dialogs.shown_of(DialogKind::Error).empty());
    }

    bool logged_with_trace(spdlog::level::level_enum level, const std::string& first_line,
                           const std::string& cause) const {
        // rfind with position 0 matches only at the start of the message. The added line break
        // demands that more text follows the first line, so a record without a trace does not
        // count; the cause may stand anywhere in it.
        for (const auto& line : capture.records()) {
            if (line.logger == LOGGER && line.level == level &&
                line.message.rfind(first_line + "\n", 0) == 0 &&
                line.message.find(cause) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Members are built in this order: cfg must come before signers, which is bound to it, and dir
    // exists before the constructor body writes the file into it.
    TempDir dir;
    fs::path pfx;
    AgentState cfg;
    SignerService signers{cfg};
    QWidget window;
    ScriptedDialogs dialogs;
    LogCapture capture;
    std::shared_ptr<spdlog::logger> logger = logging::get(LOGGER);
};

// A path made only of blanks counts as none. Nothing is cleared between the rounds, so the checks
// after the loop cover all three cases at once.
TEST_F(StartupTest, NothingConfiguredMeansNoPrompt) {
    struct Case {
        std::string type, pfx_path, driver;
    };
    // "a3" with only a PFX path configured opens nothing either.
    for (const Case& c :
         {Case{"a1", "", "/lib/x.so"}, Case{"a1", "   ", ""}, Case{"a3", "/some.pfx", ""}}) {
        cfg.cert.set_type_text(c.type);
        cfg.cert.pfx_path = c.pfx_path;
        cfg.cert.pkcs11_driver = c.driver;
        run();
    }
    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_TRUE(capture.messages(LOGGER).empty());
    EXPECT_FALSE(cfg.active_signer());
}

TEST_F(StartupTest, PasswordPromptNamesTheFileAndOpensIt) {
    // An empty or unknown type is handled as A1: it gives the same prompt and is logged as
    // type=a1.
    for (const std::string type : {"a1", "", "outro"}) {
        SCOPED_TRACE(type);
        // Without this reset the signer from the previous round could satisfy the check below even
        // if this round opened nothing.
        cfg.set_active_signer(nullptr);
        dialogs.clear_shown();
        cfg.cert.set_type_text(type);
        // The blanks and the tab around the path must be trimmed, otherwise the file would not be
        // found and the prompt would not show its bare name.
        cfg.cert.pfx_path = "  " + pfx.string() + "\t";
        dialogs.answer_text(QStringLiteral("segredo"));
        run();

        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Password);
        EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("quorvel — Senha do certificado"));
        EXPECT_EQ(dialogs.shown()[0].text,
                  QStringLiteral("Senha do certificado A1\n(meu certificado.pfx):"));
        EXPECT_EQ(dialogs.shown()[0].parent, &window);
        ASSERT_TRUE(dynamic_cast<Pkcs12Signer*>(cfg.active_signer().get()));
        EXPECT_EQ(signers.secrets().file_password.str(), "segredo");
        EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::info,
                                     "config.certificate_loaded_at_startup type=a1"));
    }
    expect_no_posted_error();
}

TEST_F(StartupTest, TypedPasswordIsOneBufferSharedByTheSettingsAndTheSigner) {
    cfg.cert.pfx_path = pfx.string();
    dialogs.answer_text(QStringLiteral("segredo"));
    run();
    const auto signer = std::dynamic_pointer_cast<Pkcs12Signer>(cfg.active_signer());
    ASSERT_TRUE(signer);
    // Signing works before the wipe, so the failure after it can only come from the lost password.
    // The local pointer keeps the signer alive meanwhile.
    EXPECT_NO_THROW(signer->sign(Bytes(32, 0x5a)));
    // Wiping the settings' password reaches the signer: it held no copy of its own.
    signers.forget_secrets();
    EXPECT_THROW(signer->sign(Bytes(32, 0x5a)), CertificateInvalidError);
}

TEST_F(StartupTest, SkippedOrBlankPasswordLeavesNoSigner) {
    cfg.cert.pfx_path = pfx.string();
    // No answer, an empty text and a text of blanks all end alike, although the last one is not
    // empty as typed.
    for (const std::optional<QString>& answer :
         {std::optional<QString>(), std::optional<QString>(QString()),
          std::optional<QString>(QStringLiteral("  \t "))}) {
        dialogs.answer_text(answer);
        run();
        EXPECT_FALSE(cfg.active_signer());
        EXPECT_TRUE(signers.secrets().file_password.empty());
    }
    // The whole list is compared: one such message for each answer, and nothing else from this
    // logger.
    EXPECT_EQ(
        capture.messages(LOGGER),
        std::vector<std::string>(3, "config.pfx_path_saved_startup_password_skipped_or_empty"));
    expect_no_posted_error();
}

TEST_F(StartupTest, PasswordThatDoesNotOpenTheFileIsForgottenAndReported) {
    struct Case {
        std::string name;
        fs::path path;
        QString password;
        // The log is not cleared between cases, so this text, different in each, is what ties a
        // record to its own case.
        std::string cause;
    };
    // A missing file gives the same log line and the same dialog as a wrong password; only the
    // cause in the trace differs.
    const Case cases[] = {
        {"wrong password", pfx, QStringLiteral("errada"), "Verifique se a senha está correta"},
        {"missing file", dir / "sumiu.pfx", QStringLiteral("segredo"), "Arquivo não encontrado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.clear_shown();
        cfg.cert.pfx_path = c.path.string();
        dialogs.answer_text(c.password);
        run();
        EXPECT_FALSE(cfg.active_signer());
        EXPECT_TRUE(signers.secrets().file_password.empty());
        EXPECT_TRUE(
            logged_with_trace(spdlog::level::warn, "config.startup_password_invalid", c.cause));
        expect_posted_error(A1_FAILURE);
    }
}

TEST_F(StartupTest, PromptsAreWideEnoughForTheirTitleAndText) {
    // The prompts exactly as start-up asks them: the A1 password (a long file name too) and the
    // token PIN.
    const fs::path long_name = dir / "certificado-da-empresa-com-um-nome-bem-comprido-2025.pfx";
    fs::copy_file(pfx, long_name);
    for (const auto& [type, path] :
         {std::pair{"a1", pfx.string()}, std::pair{"a1", long_name.string()},
          std::pair{"a3", std::string("/usr/lib/libtoken.so")}}) {
        cfg.cert.set_type_text(type);
        // type is a plain character pointer here, so one side is made a std::string to compare the
        // contents and not the addresses.
        cfg.cert.pfx_path = type == std::string("a1") ? path : "";
        cfg.cert.pkcs11_driver = type == std::string("a3") ? path : "";
        // No password is given, so each round only records its prompt and opens nothing.
        dialogs.answer_text(std::nullopt);
        run();
    }
    const auto prompts = dialogs.shown_of(DialogKind::Password);
    ASSERT_EQ(prompts.size(), 3u);
    for (const ShownDialog& prompt : prompts) {
        SCOPED_TRACE(prompt.text.toStdString());
        // The scripted dialogs keep only the title and text, so the real widget is built from them
        // to be measured.
        QInputDialog* dialog = make_text_prompt(&window, prompt.title, prompt.text, true);
        dialog->show();
        // The widths are final only after the shown dialog has been laid out.
        spin_events(20ms);
        EXPECT_GE(dialog->minimumWidth(), PROMPT_MIN_WIDTH);
        EXPECT_GE(dialog->width(), PROMPT_MIN_WIDTH);
        QFont bold = dialog->font();
        bold.setBold(true);
        // The dialog cannot measure its own title bar, so the title is measured in bold and 100
        // pixels are left for the buttons.
        EXPECT_GT(dialog->width(), QFontMetrics(bold).horizontalAdvance(prompt.title) + 100)
            << "the title fits beside the title bar's buttons";
        for (const QLabel* label : dialog->findChildren<QLabel*>()) {
            EXPECT_GE(label->width(), label->sizeHint().width()) << "the text is not cut";
        }
        EXPECT_EQ(dialog->textEchoMode(), QLineEdit::Password);
        delete dialog;
    }
}

TEST(StartupTabChoiceTest, ConfigurationTabWhenACertificateIsConfiguredButNoneActive) {
    struct Case {
        std::string pfx_path, driver;
        bool active, expected;
    };
    // Either a path or a driver is enough, whatever the type, which stays at its default here. The
    // last case has a path too, but its active signer turns the answer to false.
    const Case cases[] = {{"", "", false, false},
                          {"/a.pfx", "", false, true},
                          {"", "/lib.so", false, true},
                          {"/a.pfx", "", true, false}};
    for (const Case& c : cases) {
        AgentState cfg;
        cfg.cert.pfx_path = c.pfx_path;
        cfg.cert.pkcs11_driver = c.driver;
        if (c.active) {
            cfg.set_active_signer(std::make_shared<TestSigner>(
                std::move(TestPki::shared().issue(KeyType::P256).cert)));
        }
        EXPECT_EQ(certificate_configured_but_inactive(cfg), c.expected);
    }
}

}  // namespace
}  // namespace quorvel::test
