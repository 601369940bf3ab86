// The configuration tab with tokens that misbehave, through the scriptable fake module: a token
// pulled out while loaded and put back (the signature runs on another thread, as the service's
// does, and reaches the person through the tab's token prompts), a reader with its own keypad, and
// a PIN refused by the token that is then never tried again by itself.

#include "fake/fake_call_log.hpp"
#include "fake/fake_pkcs11.h"
#include "fake/fake_token_fixture.hpp"

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "gui/tab_config.hpp"
#include "gui_test_support.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"
#include "token_gui_support.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <future>
#include <sstream>
#include <thread>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long SLOT = 5;
constexpr const char* PIN = "2468";

class TokenFaultsGuiTest : public ::testing::Test {
protected:
    TokenFaultsGuiTest() {
        fake_reset();
        cfg.cert.set_kind(CertificateKind::token);
        cfg.cert.pkcs11_driver = FAKE_MODULE;
        pair = TestPki::shared().issue(KeyType::Rsa2048, CertOptions::with_cn("Titular Falso"));
        fake_add_token(SLOT, "Falso", PIN);
        add_pair(SLOT, "42", pair);
    }
    ~TokenFaultsGuiTest() override {
        fake_hold_login(0);
        cfg.set_active_signer(nullptr);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
        fake_reset();
    }

    std::unique_ptr<ConfigTab> make_tab() {
        return std::make_unique<ConfigTab>(nullptr, signers, dialogs, isolated_drivers(dir.path()));
    }

    // Signs on a thread of its own, as the service does, while this (the GUI) thread keeps
    // running the event loop; the failure's message, or empty text for a signature.
    std::string sign_elsewhere(const std::shared_ptr<Signer>& signer) {
        auto result = std::async(std::launch::async, [signer]() -> std::string {
            try {
                signer->sign(Bytes(32, 0x11));
                return "";
            } catch (const SignerError& e) {
                return e.user_message();
            }
        });
        EXPECT_TRUE(
            wait_until([&] { return result.wait_for(0s) == std::future_status::ready; }, 60s));
        return result.get();
    }

    TempDir dir;
    AgentState cfg;
    SignerService signers{cfg};
    ScriptedDialogs dialogs;
    Issued pair;
};

TEST_F(TokenFaultsGuiTest, TokenPulledOutWhileLoadedThenPutBackAsksThePinInADialog) {
    auto tab = make_tab();
    tab->a3_panel()->pin_field()->setText(QString::fromLatin1(PIN));
    tab->load_button()->click();
    const auto signer = cfg.active_signer();
    ASSERT_TRUE(signer);
    dialogs.clear_shown();
    EXPECT_EQ(sign_elsewhere(signer), "");

    fake_set_token_present(SLOT, 0);
    EXPECT_EQ(sign_elsewhere(signer), "O token foi removido. Reconecte-o e tente novamente.");
    // The agent goes on with the same signer; nothing was asked of the person.
    EXPECT_EQ(cfg.active_signer(), signer);
    EXPECT_TRUE(dialogs.shown().empty());

    fake_set_token_present(SLOT, 1);
    const long sessions = count_calls("C_OpenSession");
    dialogs.answer_text(QString::fromLatin1(PIN));
    EXPECT_EQ(sign_elsewhere(signer), "");
    EXPECT_EQ(count_calls("C_OpenSession"), sessions + 1);
    const auto asked = dialogs.shown_of(DialogKind::Password);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, QStringLiteral("quorvel — PIN do token A3"));
    EXPECT_EQ(asked[0].text, QString::fromUtf8(messages::pin_after_reconnect_reason) +
                                 QStringLiteral("\n\nPIN do token:"));
    // The PIN is asked again even though the one typed at the load is still in memory.
    EXPECT_EQ(signers.secrets().token_pin.str(), PIN);

    // Put back with a PIN-state warning: it is shown in the same dialog, and a cancel ends the
    // signature without any try.
    fake_set_token_present(SLOT, 0);
    EXPECT_EQ(sign_elsewhere(signer), "O token foi removido. Reconecte-o e tente novamente.");
    fake_set_token_present(SLOT, 1);
    fake_set_token_flags(SLOT, CKF_USER_PIN_FINAL_TRY);
    dialogs.clear_shown();
    dialogs.answer_text(std::nullopt);
    const long logins = count_calls("C_Login");
    EXPECT_EQ(sign_elsewhere(signer), "Assinatura cancelada: o PIN do token não foi informado.");
    EXPECT_EQ(count_calls("C_Login"), logins);
    ASSERT_EQ(dialogs.shown_of(DialogKind::Password).size(), 1u);
    EXPECT_TRUE(dialogs.shown_of(DialogKind::Password)[0].text.contains(
        QStringLiteral("Atenção: resta apenas uma tentativa antes de bloquear o token.")));
}

TEST_F(TokenFaultsGuiTest, PinPadReaderNeedsNoPinFieldAndShowsItsMessage) {
    fake_set_token_flags(SLOT, CKF_PROTECTED_AUTHENTICATION_PATH);
    fake_hold_login(1);
    auto tab = make_tab();
    bool login_was_waiting = false;
    // The message is up while the reader waits; the person then types, which ends the login.
    dialogs.during_wait([&] {
        fake_wait_login_entered();
        login_was_waiting = fake_login_entered() == 1;
        fake_hold_login(0);
    });
    tab->a3_panel()->list_button()->click();  // empty PIN field
    EXPECT_TRUE(dialogs.shown_of(DialogKind::Warning).empty());
    ASSERT_EQ(tab->a3_panel()->a3_certs().size(), 1u);
    const auto waited = dialogs.shown_of(DialogKind::Waiting);
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_EQ(waited[0].text, QStringLiteral("Digite o PIN no teclado do leitor."));
    EXPECT_TRUE(login_was_waiting);
    EXPECT_EQ(count_calls("C_Login user=1 pin=none"), 1);

    // Loading asks for no PIN either.
    fake_hold_login(1);
    dialogs.during_wait([] {
        fake_wait_login_entered();
        fake_hold_login(0);
    });
    tab->load_button()->click();
    EXPECT_TRUE(cfg.active_signer());
    EXPECT_EQ(dialogs.shown_of(DialogKind::Waiting).size(), 2u);
    EXPECT_EQ(count_calls("C_Login user=1 pin=none"), 2);
}

TEST_F(TokenFaultsGuiTest, APinTheTokenRefusedIsNeverTriedAgainByItself) {
    struct Case {
        const char* name;
        bool save;  // Save stores the typed PIN in memory before the token answers; Load does not
    } cases[] = {{"save", true}, {"load", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.set_active_signer(nullptr);
        signers.remember_token_pin(SharedSecret(c.save ? "" : "1357"));  // a wrong PIN in memory
        auto tab = make_tab();
        if (c.save) {
            tab->a3_panel()->pin_field()->setText(QStringLiteral("1357"));
            dialogs.clear_shown();
            tab->save_button()->click();
        } else {
            dialogs.clear_shown();
            tab->load_button()->click();
        }
        EXPECT_EQ(tab->status_label()->text(),
                  QStringLiteral("Status:   ❌ PIN do token incorreto."));
        EXPECT_TRUE(signers.secrets().token_pin.empty());
        const long logins = count_calls("C_Login");
        // Listing with the field left empty no longer finds a PIN to try.
        dialogs.clear_shown();
        tab->a3_panel()->list_button()->click();
        const auto warned = dialogs.shown_of(DialogKind::Warning);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].text,
                  QStringLiteral("Informe o PIN do token para listar os certificados."));
        EXPECT_EQ(count_calls("C_Login"), logins);
    }
}

}  // namespace
}  // namespace quorvel::test
