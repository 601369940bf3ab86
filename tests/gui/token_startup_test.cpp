// The A3 start-up prompt against a SoftHSM token (and the fake module for a missing token, a
// driver fault, and for seeing that a skipped prompt never reaches the token), then the
// configuration tab's use of the PIN that start-up leaves in memory.

#include "fake/fake_pkcs11.h"

#include "core/logging.hpp"
#include "gui/startup.hpp"
#include "gui/tab_config.hpp"
#include "gui_test_support.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"
#include "token_gui_support.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <memory>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

const char* const LOGGER = "quorvel.main";
const QString RETRY_HINT = QStringLiteral("\n\nVocê pode tentar novamente na aba Configuração.");

class TokenStartupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { token_ = new TestToken(); }
    static void TearDownTestSuite() {
        delete token_;
        token_ = nullptr;
    }

    TokenStartupTest() {
        fake_reset();
        cfg.cert.set_kind(CertificateKind::token);
        // Blanks around the saved driver are not part of the path.
        cfg.cert.pkcs11_driver = "  " + SOFTHSM_MODULE + " ";
        // An A1 file is configured too; the token path must not touch it.
        cfg.cert.pfx_path = (dir / "nunca-aberto.pfx").string();
        restore_pin_tries();
    }
    ~TokenStartupTest() override {
        cfg.set_active_signer(nullptr);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
        fake_reset();
    }

    static const TestToken& token() { return *token_; }

    void run() { load_certificate_at_startup(signers, &window, dialogs, logging::get(LOGGER)); }

    void expect_one_pin_prompt() {
        const auto prompts = dialogs.shown_of(DialogKind::Password);
        ASSERT_EQ(prompts.size(), 1u);
        EXPECT_EQ(prompts[0].title, QStringLiteral("quorvel — PIN do token A3"));
        EXPECT_EQ(prompts[0].text, QStringLiteral("PIN do token (certificado A3):"));
        EXPECT_EQ(prompts[0].parent, &window);
    }

    // The failure dialog is posted: it appears only once the event loop runs.
    void expect_posted_error(const QString& text) {
        EXPECT_TRUE(dialogs.shown_of(DialogKind::Error).empty()) << "shown before the loop ran";
        spin_events(50ms);
        const auto errors = dialogs.shown_of(DialogKind::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].title, QStringLiteral("Certificado"));
        EXPECT_EQ(errors[0].text, text);
        EXPECT_EQ(errors[0].parent, &window);
    }

    bool logged_with_trace(const std::string& first_line, const std::string& cause) const {
        for (const auto& line : capture.records()) {
            if (line.logger == LOGGER && line.level == spdlog::level::warn &&
                line.message.rfind(first_line + "\n", 0) == 0 &&
                line.message.find(cause) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    TempDir dir;
    AgentState cfg;
    SignerService signers{cfg};
    QWidget window;
    ScriptedDialogs dialogs;
    LogCapture capture;

private:
    static TestToken* token_;
};

TestToken* TokenStartupTest::token_ = nullptr;

TEST_F(TokenStartupTest, PinOpensTheSavedCertificateOfTheToken) {
    for (const std::string id : {"c0de", "0a1b"}) {
        SCOPED_TRACE(id);
        cfg.set_active_signer(nullptr);
        dialogs.clear_shown();
        cfg.cert.pkcs11_cert_id = id;
        dialogs.answer_text(QString::fromStdString(SOFTHSM_PIN));
        run();

        expect_one_pin_prompt();
        auto signer = std::dynamic_pointer_cast<A3Pkcs11Signer>(cfg.active_signer());
        ASSERT_TRUE(signer);
        EXPECT_EQ(der_of(signer->certificate()), token().entry(id).pair.cert_der());
        EXPECT_EQ(signer->driver_path(), SOFTHSM_MODULE);
        EXPECT_EQ(signers.secrets().token_pin.str(), SOFTHSM_PIN);
        EXPECT_TRUE(signers.secrets().file_password.empty());
        EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::info,
                                     "config.certificate_loaded_at_startup type=a3"));
    }
    spin_events(30ms);
    EXPECT_TRUE(dialogs.shown_of(DialogKind::Error).empty());
}

TEST_F(TokenStartupTest, SkippedOrBlankPinNeverReachesTheToken) {
    fake_add_token(3, "falso", SOFTHSM_PIN.c_str());
    cfg.cert.pkcs11_driver = FAKE_MODULE;
    for (const std::optional<QString>& answer :
         {std::optional<QString>(), std::optional<QString>(QString()),
          std::optional<QString>(QStringLiteral("   "))}) {
        dialogs.answer_text(answer);
        run();
        EXPECT_FALSE(cfg.active_signer());
        EXPECT_TRUE(signers.secrets().token_pin.empty());
    }
    EXPECT_EQ(dialogs.shown_of(DialogKind::Password).size(), 3u);
    EXPECT_EQ(capture.messages(LOGGER),
              std::vector<std::string>(3, "config.a3_startup_pin_skipped_or_empty"));
    // The token was only asked whether its reader has a keypad: no session was opened, so no
    // PIN attempt was spent.
    for (const char* call : {"C_OpenSession", "C_Login"}) {
        EXPECT_EQ(std::string(fake_call_log()).find(call), std::string::npos) << fake_call_log();
    }
    spin_events(30ms);
    EXPECT_TRUE(dialogs.shown_of(DialogKind::Error).empty());
}

TEST_F(TokenStartupTest, FailuresForgetThePinAndAreReportedOnceTheLoopRuns) {
    struct Case {
        std::string name;
        std::string driver;
        QString pin;
        std::function<void()> script;  // prepares the fake module
        std::string log;               // the warning's first line
        std::string cause;             // in the trace; empty for family errors
        QString text;
    };
    const QString wrong_pin =
        QStringLiteral("Não foi possível carregar o token A3:\nPIN do token incorreto.") +
        RETRY_HINT;
    const Case cases[] = {
        {"wrong PIN",
         SOFTHSM_MODULE,
         QStringLiteral("000000"),
         {},
         "config.a3_startup_failed code=TOKEN_PIN_INCORRECT",
         "",
         wrong_pin},
        // The right digits with blanks around them: the PIN reaches the token as typed.
        {"PIN with blanks around it",
         SOFTHSM_MODULE,
         QStringLiteral(" 123456 "),
         {},
         "config.a3_startup_failed code=TOKEN_PIN_INCORRECT",
         "",
         wrong_pin},
        {"no token connected", FAKE_MODULE, QStringLiteral("123456"), [] {},
         "config.a3_startup_failed code=TOKEN_NOT_FOUND", "",
         QStringLiteral("Não foi possível carregar o token A3:\nNenhum token A3 detectado. Conecte "
                        "o dispositivo USB e tente novamente.\n\nVocê pode tentar novamente na "
                        "aba Configuração.")},
        {"driver fault", FAKE_MODULE, QStringLiteral("123456"),
         [] {
             fake_add_token(3, "falso", "123456");
             fake_set_rv("C_GetSlotList", CKR_DEVICE_ERROR);
         },
         "config.a3_startup_unexpected", "CKR_DEVICE_ERROR",
         QStringLiteral("Não foi possível carregar o token A3.\nVerifique o driver e o PIN na aba "
                        "Configuração.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        restore_pin_tries();  // a case before may have left a wrong PIN's warning on the token
        if (c.script) {
            c.script();
        }
        dialogs.clear_shown();
        cfg.cert.pkcs11_driver = c.driver;
        signers.remember_token_pin(SharedSecret("de-antes"));
        dialogs.answer_text(c.pin);
        run();

        expect_one_pin_prompt();
        EXPECT_FALSE(cfg.active_signer());
        EXPECT_TRUE(signers.secrets().token_pin.empty());
        if (c.cause.empty()) {
            EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::warn, c.log));
        } else {
            EXPECT_TRUE(logged_with_trace(c.log, c.cause));
        }
        EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
        expect_posted_error(c.text);
    }
}

TEST_F(TokenStartupTest, ThePanelListsWithThePinFromStartUpAndAsksAgainAfterAFailure) {
    DriverContext no_drivers = isolated_drivers(dir.path());

    // Start-up opened the token: "Listar" with an empty PIN field uses the PIN in memory.
    dialogs.answer_text(QString::fromStdString(SOFTHSM_PIN));
    run();
    ASSERT_TRUE(cfg.active_signer());
    {
        ConfigTab tab(nullptr, signers, dialogs, no_drivers);
        dialogs.clear_shown();
        tab.a3_panel()->list_button()->click();
        EXPECT_TRUE(dialogs.shown().empty());
        EXPECT_EQ(tab.a3_panel()->cert_choice()->count(), 3);
        // The listing shared the open token's login and left it in place.
        EXPECT_NO_THROW(cfg.active_signer()->sign(Bytes(32, 0x11)));
    }

    // Start-up found no token: the PIN was forgotten, so the panel asks for it before listing.
    cfg.set_active_signer(nullptr);
    cfg.cert.pkcs11_driver = FAKE_MODULE;
    dialogs.answer_text(QString::fromStdString(SOFTHSM_PIN));
    run();
    spin_events(30ms);
    ASSERT_EQ(dialogs.shown_of(DialogKind::Error).size(), 1u);
    ConfigTab tab(nullptr, signers, dialogs, no_drivers);
    dialogs.clear_shown();
    tab.a3_panel()->list_button()->click();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Warning);
    EXPECT_EQ(dialogs.shown()[0].text,
              QStringLiteral("Informe o PIN do token para listar os certificados."));
}

}  // namespace
}  // namespace quorvel::test
