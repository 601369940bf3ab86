/*
 * Drives the certificate settings tab through its widgets and checks the outcome in the scripted
 * dialogs, the preview labels, the agent state, the configuration file and the captured log. The
 * fixture writes three PKCS#12 files to a temporary folder and hands the tabs it builds one shared
 * set of state, signer service and dialogs. A test usually prepares that state first, because a
 * new tab starts from it, then builds the tab, fills fields, clicks Load or Save and reads the
 * results. Tests that loop over cases keep the same fixture throughout, so each round must reset
 * the signer, settings or dialog list that the round before it changed.
 */
#include "gui/tab_config.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "gui_test_support.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono;

// Log checks pass this name, so a record from another logger does not count as the tab's own.
const char* const LOGGER = "quorvel.gui.tab_config";
// Has to equal the common name of the issuer in the certificates from TestPki, since the preview
// is compared with it in full.
const QString ISSUER = QStringLiteral("Quorvel Test Intermediate CA");
// One text covers three situations below: a wrong password, an empty one for a protected file, and
// an empty field for a file to which the remembered password does not belong.
const QString WRONG_PASSWORD_TEXT = QStringLiteral(
    "Não foi possível carregar o certificado. Verifique se a senha está correta e se o arquivo é "
    "um "
    "PFX/P12 válido.");

// Gives a signer that has a real certificate but no file behind it. Tests use it as the signer
// already active, because it counts its close calls and can be told to throw on close.
std::shared_ptr<TestSigner> fake_signer(const std::string& cn) {
    return std::make_shared<TestSigner>(
        std::move(TestPki::shared().issue(KeyType::P256, CertOptions::with_cn(cn)).cert));
}

// GoogleTest builds a new fixture for each test, so files, state, dialogs and log start fresh
// there, but not between the cases of a loop. Member order matters: `signers` is constructed from
// `cfg`, which must therefore be declared before it.
class ConfigTabTest : public ::testing::Test {
protected:
    ConfigTabTest() {
        // The accented file name makes the path go through the UTF-8 to QString conversion and
        // back, so a lossy step would show up as a path mismatch.
        valid_p12 = dir / "válido.p12";
        CertOptions options = CertOptions::with_cn("Maria da Conceição");
        // Times near noon UTC keep the calendar day at 15 January for zone offsets of up to eleven
        // hours either way, so the dates expected in the preview do not depend on the machine's
        // time zone.
        options.not_before_at = sys_days{2024y / 1 / 15} + 12h;
        options.not_after_at = sys_days{2099y / 1 / 15} + 11h + 59min + 59s;
        write_pkcs12(valid_p12, TestPki::shared().issue(KeyType::P256, options), TestPki::shared(),
                     P12Options{std::string("segredo")});

        // Uses the right password's text like the first file, so that a load gets past decryption
        // and fails on the validity period. Its last day, 1 May 2023, appears in the expected
        // error as 01/05/2023.
        expired_p12 = dir / "vencido.pfx";
        CertOptions old = CertOptions::with_cn("Antigo");
        old.not_before_at = sys_days{2022y / 5 / 1};
        old.not_after_at = sys_days{2023y / 5 / 1} + 12h;
        write_pkcs12(expired_p12, TestPki::shared().issue(KeyType::P256, old), TestPki::shared(),
                     P12Options{std::string("segredo")});

        open_p12 = dir / "aberto.p12";
        // `std::nullopt` stands for no password, as opposed to a password that happens to be
        // empty.
        write_pkcs12(open_p12,
                     TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Sem Senha")),
                     TestPki::shared(), P12Options{std::nullopt});
    }

    // No driver module anywhere, so an empty saved driver leaves the token panel's field empty.
    std::unique_ptr<ConfigTab> make_tab() {
        // Root folder, data folder, environment and operating system are all pinned here, so a
        // token driver installed on the test machine cannot change what the tab finds.
        DriverContext nothing;
        nothing.os = DriverOs::linux_os;
        nothing.fs_root = dir.path();
        nothing.data_dir = dir.path();
        nothing.getenv = [](const std::string&) -> std::optional<std::string> {
            return std::nullopt;
        };
        // With a null parent, no Qt object owns the tab and the unique_ptr alone deletes it. Held
        // as a local in the test body, it goes away before the fixture members it works with.
        return std::make_unique<ConfigTab>(nullptr, signers, dialogs, std::move(nothing));
    }

    // Touches the file panel only and overwrites both fields; passing QString() leaves the
    // password field empty, which is itself a tested input.
    static void fill(ConfigTab& tab, const fs::path& path, const QString& password) {
        tab.a1_panel()->pfx_path_field()->setText(QString::fromStdString(path.string()));
        tab.a1_panel()->pfx_password_field()->setText(password);
    }

    // Compares the whole label text, padding included, so it also fails if a value is blanked
    // without its dash or a prefix loses its alignment.
    static void expect_empty_preview(const ConfigTab& tab) {
        EXPECT_EQ(tab.holder_label()->text(), QStringLiteral("Titular:  —"));
        EXPECT_EQ(tab.issuer_label()->text(), QStringLiteral("Emissor:  —"));
        EXPECT_EQ(tab.validity_label()->text(), QStringLiteral("Válido:   —"));
        EXPECT_EQ(tab.status_label()->text(), QStringLiteral("Status:   —"));
    }

    // Looks at the disk, not at `cfg`, which lets a test tell settings changed in memory from
    // settings that were saved.
    bool config_file_exists() const { return fs::exists(config_path()); }

    TempDir dir;
    fs::path valid_p12, expired_p12, open_p12;
    AgentState cfg;
    SignerService signers{cfg};
    ScriptedDialogs dialogs;
    LogCapture capture;
};

TEST_F(ConfigTabTest, StartsFromTheSettingsWithEmptyPasswordAndOnlyThePanelOfTheType) {
    struct Case {
        std::string saved_type;
        bool a1_checked, a3_checked, a1_visible;
    };
    // An empty type behaves as "a1". An unknown one such as "outro" checks neither radio button
    // but still shows the file panel, so the panel cannot be derived from the A1 button's state.
    const Case cases[] = {{"a1", true, false, true},
                          {"a3", false, true, false},
                          {"", true, false, true},
                          {"outro", false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved_type);
        cfg.cert.set_type_text(c.saved_type);
        cfg.cert.pfx_path = "/certs/meu.pfx";
        // A password is put in memory so that the empty-field check below means something: the tab
        // must not copy it into the widget.
        signers.remember_file_password(SharedSecret("digitada-no-arranque"));
        auto tab = make_tab();
        // Qt reports a child as not visible until its window is shown, so without this call both
        // isVisible() checks would read false.
        tab->show();
        EXPECT_EQ(tab->a1_radio()->isChecked(), c.a1_checked);
        EXPECT_EQ(tab->a3_radio()->isChecked(), c.a3_checked);
        EXPECT_EQ(tab->a1_panel()->isVisible(), c.a1_visible);
        EXPECT_EQ(tab->a3_panel()->isVisible(), !c.a1_visible);
        EXPECT_EQ(tab->a1_panel()->pfx_path_field()->text(), QStringLiteral("/certs/meu.pfx"));
        EXPECT_TRUE(tab->a1_panel()->pfx_password_field()->text().isEmpty());
        expect_empty_preview(*tab);
    }
}

TEST_F(ConfigTabTest, PasswordFieldShowsABulletPerCharacter) {
    auto tab = make_tab();
    tab->a1_panel()->pfx_password_field()->setText(QStringLiteral("abc"));
    // displayText() is what the field paints, while text() would still return "abc"; three
    // characters typed give three bullets.
    EXPECT_EQ(tab->a1_panel()->pfx_password_field()->displayText(), QStringLiteral("•••"));
}

TEST_F(ConfigTabTest, TypeSwitchOnlySwapsThePanels) {
    const auto active = fake_signer("Ativo");
    cfg.set_active_signer(active);
    auto tab = make_tab();
    tab->show();
    // click() goes through the button's signals as a user's click does, so the code that swaps the
    // panels runs.
    tab->a3_radio()->click();
    EXPECT_EQ(tab->cert_type(), "a3");
    EXPECT_FALSE(tab->a1_panel()->isVisible());
    EXPECT_TRUE(tab->a3_panel()->isVisible());
    tab->a1_radio()->click();
    EXPECT_TRUE(tab->a1_panel()->isVisible());
    EXPECT_FALSE(tab->a3_panel()->isVisible());
    // Comparing the pointer and the close count shows that the same signer is still active and
    // still open: choosing a type is not yet a decision to replace the certificate.
    EXPECT_EQ(cfg.active_signer(), active);
    EXPECT_EQ(active->close_calls, 0);
    EXPECT_EQ(cfg.cert.type_text(), "a1");
}

TEST_F(ConfigTabTest, BrowseReplacesThePathOnlyWhenAFileIsChosen) {
    auto tab = make_tab();
    tab->a1_panel()->pfx_path_field()->setText(QStringLiteral("/antes.pfx"));
    // The answer is set before the click because the click opens the dialog and takes it at once.
    // `std::nullopt` plays the user cancelling, after which the old path must stay.
    dialogs.answer_path(DialogKind::OpenFile, std::nullopt);
    tab->a1_panel()->browse_button()->click();
    EXPECT_EQ(tab->a1_panel()->pfx_path_field()->text(), QStringLiteral("/antes.pfx"));
    dialogs.answer_path(DialogKind::OpenFile, QStringLiteral("/escolhido.p12"));
    tab->a1_panel()->browse_button()->click();
    EXPECT_EQ(tab->a1_panel()->pfx_path_field()->text(), QStringLiteral("/escolhido.p12"));
    ASSERT_EQ(dialogs.shown().size(), 2u);
    EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("Selecionar certificado A1"));
    // For a file dialog the recorded text is the filter string, with entries separated by ";;" as
    // Qt expects.
    const QString filters = dialogs.shown()[0].text;
    EXPECT_EQ(filters, QStringLiteral("Certificados A1 (*.pfx *.p12);;Todos os arquivos (*)"));
    struct Case {
        const char *filter, *file;
        bool shown;
    };
    // Names without an extension tell "*" from "*.*": as a glob, the latter needs a dot and would
    // hide "certificado" under the all-files entry.
    const Case cases[] = {
        {"Certificados A1", "meu.pfx", true},       {"Certificados A1", "meu.p12", true},
        {"Certificados A1", "meu.pem", false},      {"Certificados A1", "certificado", false},
        {"Todos os arquivos", "meu.pem", true},     {"Todos os arquivos", "certificado", true},
        {"Todos os arquivos", "CERTIFICADO", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filter_shows(filters, QString::fromUtf8(c.filter), QString::fromUtf8(c.file)),
                  c.shown)
            << c.filter << " / " << c.file;
    }
}

TEST_F(ConfigTabTest, InformationValuesStartInOneColumn) {
    auto tab = make_tab();
    fill(*tab, valid_p12, QStringLiteral("segredo"));
    // A real load fills the labels first, so the widths are measured with values in place. The
    // `first` of the returned pair tells whether it succeeded.
    ASSERT_TRUE(tab->attempt_load_certificate().first);
    // "Titular:  ", "Emissor:  ", "Válido:   " and "Status:   " are ten characters each; the
    // values line up only when every character is as wide as the others.
    const int x =
        tab->holder_label()->fontMetrics().horizontalAdvance(tab->holder_label()->text().left(10));
    // The holder label supplies the reference width. Each label is measured with its own font
    // metrics, so a different font on just one of them is caught too.
    for (const QLabel* label : {tab->issuer_label(), tab->validity_label(), tab->status_label()}) {
        EXPECT_EQ(label->fontMetrics().horizontalAdvance(label->text().left(10)), x)
            << label->text().toStdString();
    }
}

TEST_F(ConfigTabTest, LoadOpensTheFileShowsThePreviewAndReplacesTheActiveSigner) {
    const auto previous = fake_signer("Anterior");
    cfg.set_active_signer(previous);
    auto tab = make_tab();
    // Surrounding blanks in the path are ignored; the password is taken as typed.
    tab->a1_panel()->pfx_path_field()->setText(
        QStringLiteral("  ") + QString::fromStdString(valid_p12.string()) + QStringLiteral(" "));
    tab->a1_panel()->pfx_password_field()->setText(QStringLiteral("segredo"));
    tab->load_button()->click();

    // ASSERT, not EXPECT, because the next lines index the list; with no dialog recorded, going on
    // would read past its end.
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Information);
    EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("Sucesso"));
    EXPECT_EQ(dialogs.shown()[0].text, QStringLiteral("Certificado carregado com sucesso."));

    const auto signer = cfg.active_signer();
    ASSERT_TRUE(signer);
    // The cast tells a signer opened from the file apart from the TestSigner that was active
    // before.
    EXPECT_TRUE(dynamic_cast<Pkcs12Signer*>(signer.get()));
    // Exactly one close: zero would leave the replaced signer open, and two would mean it was
    // closed again after being released.
    EXPECT_EQ(previous->close_calls, 1);
    // The state holds the path without the blanks typed around it, so later comparisons and a
    // later save use the real file name.
    EXPECT_EQ(cfg.cert.pfx_path, valid_p12.string());
    EXPECT_EQ(cfg.cert.type_text(), "a1");
    EXPECT_FALSE(config_file_exists()) << "Load must not write the configuration file";

    EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:  Maria da Conceição"));
    EXPECT_EQ(tab->issuer_label()->text(), QStringLiteral("Emissor:  ") + ISSUER);
    EXPECT_EQ(tab->validity_label()->text(), QStringLiteral("Válido:   2024-01-15 – 2099-01-15"));
    EXPECT_EQ(tab->status_label()->text(), QStringLiteral("Status:   ✅ Válido"));
    EXPECT_TRUE(has_tone(tab->status_label(), TextTone::ok));
    EXPECT_TRUE(
        capture.contains(LOGGER, spdlog::level::info, "config_gui.load_certificate ok type=a1"));
}

TEST_F(ConfigTabTest, LoadFailuresShowTheCauseAndLeaveNoSigner) {
    const std::string missing = (dir / "nao-existe.pfx").string();
    struct Case {
        std::string name;
        fs::path path;
        QString password;
        QString message;
    };
    // Each row stops a load at a different point. The expired file has the right password, so it
    // opens and is then refused by date. The folder exists, so it does not get the "not found"
    // text, but it cannot be read as a certificate file and ends in the general message.
    const Case cases[] = {
        {"wrong password", valid_p12, QStringLiteral("errada"), WRONG_PASSWORD_TEXT},
        {"empty password for a protected file", valid_p12, QString(), WRONG_PASSWORD_TEXT},
        {"missing file", missing, QStringLiteral("x"),
         QStringLiteral("Arquivo não encontrado: ") + QString::fromStdString(missing)},
        {"expired certificate", expired_p12, QStringLiteral("segredo"),
         QStringLiteral("Certificado vencido em 01/05/2023.")},
        {"folder", dir.path(), QStringLiteral("x"),
         QStringLiteral(
             "Não foi possível carregar o certificado. Verifique o arquivo e tente novamente.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new signer per case keeps the close count at one; a reused one would carry over the
        // count from the case before.
        const auto previous = fake_signer("Anterior");
        cfg.set_active_signer(previous);
        dialogs.clear_shown();
        auto tab = make_tab();
        fill(*tab, c.path, c.password);
        tab->load_button()->click();

        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Error);
        EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("Erro ao carregar certificado"));
        EXPECT_EQ(dialogs.shown()[0].text, c.message);
        // The status label repeats the dialog's message after its own prefix, so the cause stays
        // readable once the dialog is closed.
        EXPECT_EQ(tab->status_label()->text(), QStringLiteral("Status:   ❌ Erro: ") + c.message);
        EXPECT_TRUE(has_tone(tab->status_label(), TextTone::error));
        EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:  —"));
        // A failed load does not fall back to the earlier signer: that one is closed and the state
        // is left with none.
        EXPECT_FALSE(cfg.active_signer());
        EXPECT_EQ(previous->close_calls, 1);
        EXPECT_TRUE(
            capture.contains(LOGGER, spdlog::level::warn,
                             "config_gui.load_certificate failed msg=" + c.message.toStdString()));
    }
}

TEST_F(ConfigTabTest, FileWithoutPasswordOpensWithAnEmptyField) {
    auto tab = make_tab();
    // The same empty field that fails for a protected file is enough here, so an empty password
    // must reach the loader instead of being rejected as missing input.
    fill(*tab, open_p12, QString());
    tab->load_button()->click();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("Sucesso"));
    EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:  Sem Senha"));
}

TEST_F(ConfigTabTest, LongFailureMessageIsShownWholeAndLoggedCutTo300Characters) {
    // Three folder names of 120 letters make the message longer than 300 characters, while each
    // stays under the usual 255-byte limit for one name. The lookup thus fails as "not found" and
    // not as a name that is too long.
    const std::string long_path =
        (dir / std::string(120, 'x') / std::string(120, 'y') / std::string(120, 'z') / "a.pfx")
            .string();
    auto tab = make_tab();
    fill(*tab, long_path, QStringLiteral("x"));
    tab->load_button()->click();
    const std::string message = "Arquivo não encontrado: " + long_path;
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].text.toStdString(), message);
    // "não" has one two-byte character among the first 300 characters.
    const std::string cut = QString::fromStdString(message).left(300).toStdString();
    // The cut counts characters, not bytes: with the two-byte "ã" inside, 300 characters take at
    // least 301 bytes in UTF-8, so a cut by bytes would end too early.
    EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::warn,
                                 "config_gui.load_certificate failed msg=" + cut));
}

TEST_F(ConfigTabTest, LoadWithoutInputWarnsAndClosesTheActiveSigner) {
    struct Case {
        std::string type;
        QString text;
    };
    const Case cases[] = {{"a1", QStringLiteral("Informe o caminho do certificado.")},
                          {"a3", QStringLiteral("Indique a biblioteca PKCS#11 do token.")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        cfg.cert.set_type_text(c.type);
        // Both inputs are emptied in each round so that the type alone decides which warning
        // appears.
        cfg.cert.pfx_path.clear();
        cfg.cert.pkcs11_driver.clear();
        const auto previous = fake_signer("Anterior");
        cfg.set_active_signer(previous);
        dialogs.clear_shown();
        auto tab = make_tab();
        // Fills the preview from the active signer first; otherwise the empty preview expected at
        // the end would prove nothing about clearing it.
        tab->sync_certificate_panel_if_loaded();
        // Blanks count as no path once trimmed. In the "a3" round this field is not the one that
        // matters, and the warning is about the driver.
        tab->a1_panel()->pfx_path_field()->setText(QStringLiteral("   "));
        tab->load_button()->click();

        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Warning);
        EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("Aviso"));
        EXPECT_EQ(dialogs.shown()[0].text, c.text);
        // Even a Load with nothing to open drops the active signer, so the tab and the state agree
        // that no certificate is loaded.
        EXPECT_FALSE(cfg.active_signer());
        EXPECT_EQ(previous->close_calls, 1);
        expect_empty_preview(*tab);
        EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::warn,
                                     "config_gui.load_certificate missing_input type=" + c.type));
    }
}

TEST_F(ConfigTabTest, SyncShowsTheActiveCertificateOnlyWhenThereIsOne) {
    auto tab = make_tab();
    // With no active signer the call is harmless and leaves the dashes, so it can run at start-up
    // whether or not a certificate was opened.
    tab->sync_certificate_panel_if_loaded();
    expect_empty_preview(*tab);
    cfg.set_active_signer(fake_signer("Do Arranque"));
    tab->sync_certificate_panel_if_loaded();
    EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:  Do Arranque"));
    EXPECT_EQ(tab->status_label()->text(), QStringLiteral("Status:   ✅ Válido"));
}

TEST_F(ConfigTabTest, ExpiredPreviewIsRedAndClearingRestoresTheDefaultColour) {
    CertOptions old = CertOptions::with_cn("Vencido");
    // Offsets are in seconds from now: valid from 86400 seconds ago until 60 seconds ago, hence
    // expired whenever the test runs.
    old.not_after_offset = -60;
    old.not_before_offset = -3600 * 24;
    // Placed straight into the state, because Load would refuse an expired certificate and the
    // preview would never get to show it.
    cfg.set_active_signer(
        std::make_shared<TestSigner>(std::move(TestPki::shared().issue(KeyType::P256, old).cert)));
    auto tab = make_tab();
    // Read before the preview turns red, so the final comparison uses the colour this platform and
    // style really give the label.
    const QColor default_colour = text_colour(tab->status_label());
    tab->sync_certificate_panel_if_loaded();
    EXPECT_EQ(tab->status_label()->text(), QStringLiteral("Status:   ❌ Expirado"));
    EXPECT_TRUE(has_tone(tab->status_label(), TextTone::error));
    tab->clear_cert_preview();
    EXPECT_EQ(text_colour(tab->status_label()), default_colour);
}

TEST_F(ConfigTabTest, FailingCloseOfThePreviousSignerIsLoggedAndIgnored) {
    // The failed close is reported at debug level, which the usual level would drop. The level is
    // put back right after the click, ahead of the checks, so that it is restored whatever they
    // find.
    logging::set_level(spdlog::level::debug);
    const auto previous = fake_signer("Teimoso");
    previous->close_throws = true;
    cfg.set_active_signer(previous);
    auto tab = make_tab();
    fill(*tab, valid_p12, QStringLiteral("segredo"));
    tab->load_button()->click();
    logging::set_level(spdlog::level::info);

    // The new signer is in place although closing the old one threw, so a stubborn signer cannot
    // block a replacement.
    EXPECT_TRUE(dynamic_cast<Pkcs12Signer*>(cfg.active_signer().get()));
    bool logged = false;
    for (const auto& line : capture.records()) {
        // rfind with position 0 tests for a prefix. The line break after the event name separates
        // it from the error detail, where the exception's own text must appear.
        logged |= line.logger == LOGGER && line.level == spdlog::level::debug &&
                  line.message.rfind("config_gui.previous_loader_close_failed\n", 0) == 0 &&
                  line.message.find("close failed on purpose") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(ConfigTabTest, SaveWritesTheSettingsWithoutSecretsAndReopensTheCertificate) {
    auto tab = make_tab();
    fill(*tab, valid_p12, QStringLiteral("segredo"));
    tab->save_button()->click();

    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Information);
    EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("Salvo"));
    EXPECT_EQ(dialogs.shown()[0].text, QStringLiteral("Configurações salvas com sucesso."));
    EXPECT_TRUE(dynamic_cast<Pkcs12Signer*>(cfg.active_signer().get()));
    // Save keeps the password in memory for the running program, while the checks below show that
    // it does not reach the file.
    EXPECT_EQ(signers.secrets().file_password.str(), "segredo");

    // Reads the settings back from disk, so these checks cannot pass on values that exist only in
    // `cfg`.
    const auto saved = load_config();
    EXPECT_EQ(saved->cert.type_text(), "a1");
    EXPECT_EQ(saved->cert.pfx_path, valid_p12.string());
    std::ifstream file(config_path());
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // Searches the raw text and not the parsed settings, so the password would be found under
    // whatever key it had been written.
    EXPECT_EQ(text.find("segredo"), std::string::npos);
    EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::info,
                                 "config_gui.save_settings type=a1 pfx_set=True driver_set=False"));
}

TEST_F(ConfigTabTest, EmptyPasswordFieldUsesThePasswordInMemoryOnlyForItsOwnFile) {
    // Another file with the same password: the password in memory is not tried on it.
    const fs::path other_p12 = dir / "outro.p12";
    write_pkcs12(other_p12, TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Outro")),
                 TestPki::shared(), P12Options{std::string("segredo")});
    // The save itself worked and only the reopening failed, so the text confirms the save and puts
    // the load error in brackets. That is why the row expects a warning, where Load on the same
    // file expects an error.
    const QString not_loaded =
        QStringLiteral(
            "Configurações salvas com sucesso.\n\nNão foi possível carregar o "
            "certificado neste momento; confira os dados. (") +
        WRONG_PASSWORD_TEXT + QStringLiteral(")");
    struct Case {
        std::string name;
        // A pointer to the getter, not to a button, because each case builds its own tab and the
        // button does not exist yet when the table is filled.
        QPushButton* (ConfigTab::*button)() const;
        fs::path path;
        bool loaded;
        DialogKind kind;
        QString title, text;
    };
    const Case cases[] = {
        {"Save, same file", &ConfigTab::save_button, valid_p12, true, DialogKind::Information,
         QStringLiteral("Salvo"), QStringLiteral("Configurações salvas com sucesso.")},
        {"Load, same file", &ConfigTab::load_button, valid_p12, true, DialogKind::Information,
         QStringLiteral("Sucesso"), QStringLiteral("Certificado carregado com sucesso.")},
        {"Save, another file", &ConfigTab::save_button, other_p12, false, DialogKind::Warning,
         QStringLiteral("Salvo com aviso"), not_loaded},
        {"Load, another file", &ConfigTab::load_button, other_p12, false, DialogKind::Error,
         QStringLiteral("Erro ao carregar certificado"), WRONG_PASSWORD_TEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened at start-up with the right password; the field stays empty.
        cfg.cert.pfx_path = valid_p12.string();
        // Path, password and open signer are set again for each case, since a click on another
        // file changes the path and removes the signer.
        signers.remember_file_password(SharedSecret("segredo"));
        const auto active =
            std::make_shared<Pkcs12Signer>(valid_p12.string(), signers.secrets().file_password);
        cfg.set_active_signer(active);
        dialogs.clear_shown();
        auto tab = make_tab();
        tab->sync_certificate_panel_if_loaded();
        // Only the path is typed. For `valid_p12` the remembered "segredo" applies and the load
        // succeeds; for `other_p12` it is not used, although it would open the file, and the
        // wrong-password text results.
        tab->a1_panel()->pfx_path_field()->setText(QString::fromStdString(c.path.string()));
        ((*tab).*c.button)()->click();

        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].kind, c.kind);
        EXPECT_EQ(dialogs.shown()[0].title, c.title);
        EXPECT_EQ(dialogs.shown()[0].text, c.text);
        const auto signer = std::dynamic_pointer_cast<Pkcs12Signer>(cfg.active_signer());
        if (c.loaded) {
            ASSERT_TRUE(signer);
            // Signing 32 bytes proves that the private key is usable with the remembered password,
            // which a filled preview alone would not show.
            EXPECT_NO_THROW(signer->sign(Bytes(32, 0x5a)));
            EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:  Maria da Conceição"));
            EXPECT_EQ(tab->status_label()->text(), QStringLiteral("Status:   ✅ Válido"));
            EXPECT_EQ(signers.secrets().file_password.str(), "segredo");
        } else {
            // Null here means that the signer opened at the start of the case is no longer active
            // either.
            EXPECT_FALSE(signer);
            EXPECT_EQ(tab->status_label()->text(),
                      QStringLiteral("Status:   ❌ Erro: ") + WRONG_PASSWORD_TEXT);
        }
    }
}

TEST_F(ConfigTabTest, PasswordAndPinFieldsAreEmptiedOnceReadWithNothingToUndo) {
    struct Case {
        std::string name;
        bool save;  // else Load
        QString password;
    };
    const Case cases[] = {
        {"Load that opens the file", false, QStringLiteral("segredo")},
        {"Load that fails", false, QStringLiteral("errada")},
        {"Save", true, QStringLiteral("segredo")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.clear_shown();
        auto tab = make_tab();
        fill(*tab, valid_p12, c.password);
        QLineEdit* pin = tab->a3_panel()->pin_field();
        // A PIN is typed although the A1 type is selected, to see which of the two buttons reads
        // the hidden token panel.
        pin->setText(QStringLiteral("2468"));
        (c.save ? tab->save_button() : tab->load_button())->click();

        QLineEdit* password = tab->a1_panel()->pfx_password_field();
        EXPECT_TRUE(password->text().isEmpty());
        // Emptying a QLineEdit with clear() can be undone, which would bring the secret back with
        // one key press. The undo history has to be gone as well, and calling undo() confirms it.
        EXPECT_FALSE(password->isUndoAvailable());
        password->undo();
        EXPECT_TRUE(password->text().isEmpty());
        // Save reads and keeps the PIN too; an A1 Load leaves the token panel alone.
        EXPECT_EQ(pin->text().isEmpty(), c.save);
        if (c.save) {
            EXPECT_FALSE(pin->isUndoAvailable());
            // The field is empty by now, so the typed PIN must have been handed to the signer
            // service before it was wiped.
            EXPECT_EQ(signers.secrets().token_pin.str(), "2468");
        }
    }
}

TEST_F(ConfigTabTest, LoadedPasswordIsOneBufferSharedByTheSettingsAndTheSigner) {
    auto tab = make_tab();
    fill(*tab, valid_p12, QStringLiteral("segredo"));
    tab->load_button()->click();
    const auto signer = std::dynamic_pointer_cast<Pkcs12Signer>(cfg.active_signer());
    ASSERT_TRUE(signer);
    EXPECT_EQ(signers.secrets().file_password.str(), "segredo");
    // The control for the last check: the same call works while the password exists, so the later
    // exception can be put down to the wipe.
    EXPECT_NO_THROW(signer->sign(Bytes(32, 0x5a)));
    // Wiping the settings' password reaches the signer: it held no copy of its own.
    signers.forget_secrets();
    EXPECT_THROW(signer->sign(Bytes(32, 0x5a)), CertificateInvalidError);
}

TEST_F(ConfigTabTest, SaveWithAnEmptyPathClosesAndRemovesTheSigner) {
    const auto previous = fake_signer("Anterior");
    cfg.set_active_signer(previous);
    // The state starts with a path, so the empty one read back from disk at the end shows that
    // Save overwrote it.
    cfg.cert.pfx_path = valid_p12.string();
    auto tab = make_tab();
    tab->sync_certificate_panel_if_loaded();
    tab->a1_panel()->pfx_path_field()->clear();
    tab->save_button()->click();

    ASSERT_EQ(dialogs.shown().size(), 1u);
    // An empty path is a valid thing to save, so this is a plain success; Load with the same input
    // shows a warning instead.
    EXPECT_EQ(dialogs.shown()[0].title, QStringLiteral("Salvo"));
    EXPECT_EQ(dialogs.shown()[0].text, QStringLiteral("Configurações salvas com sucesso."));
    EXPECT_FALSE(cfg.active_signer());
    EXPECT_EQ(previous->close_calls, 1);
    expect_empty_preview(*tab);
    EXPECT_EQ(load_config()->cert.pfx_path, "");
    EXPECT_TRUE(
        capture.contains(LOGGER, spdlog::level::info,
                         "config_gui.save_settings type=a1 pfx_set=False driver_set=False"));
}

TEST_F(ConfigTabTest, UnknownSavedTypeIsKeptBySaveAndBecomesA1AfterALoad) {
    cfg.cert.set_type_text("outro");
    auto tab = make_tab();
    fill(*tab, valid_p12, QStringLiteral("segredo"));
    tab->save_button()->click();
    // Save writes the file before it reopens the certificate. The unknown type is therefore on
    // disk by the time the load sets "a1" in memory, and the two differ afterwards.
    EXPECT_EQ(load_config()->cert.type_text(), "outro");
    EXPECT_TRUE(dynamic_cast<Pkcs12Signer*>(cfg.active_signer().get()));
    EXPECT_EQ(cfg.cert.type_text(), "a1") << "a successful A1 load sets the type in memory";
}

TEST_F(ConfigTabTest, SaveThatCannotWriteTheFileReportsItAndReopensNothing) {
    // A folder where the file should be makes the write fail.
    fs::remove(config_path());
    fs::create_directories(config_path());
    const auto active = fake_signer("Ativo");
    cfg.set_active_signer(active);
    auto tab = make_tab();
    fill(*tab, valid_p12, QStringLiteral("segredo"));
    tab->save_button()->click();

    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Error);
    // Only the start is compared, as the rest of the message depends on the cause of the failed
    // write.
    EXPECT_TRUE(dialogs.shown()[0].text.startsWith(
        QStringLiteral("Não foi possível salvar as configurações:\n")));
    // The write comes before the reopening, so its failure ends the save with the old signer still
    // active and open.
    EXPECT_EQ(cfg.active_signer(), active);
    EXPECT_EQ(active->close_calls, 0);
    EXPECT_EQ(cfg.cert.pfx_path, valid_p12.string())
        << "the settings in memory have changed already";
    // Neither the save record nor a load record may appear, as neither step was completed.
    EXPECT_TRUE(capture.messages(LOGGER).empty());
    // remove_all because the path is a folder here; this frees the name for a regular
    // configuration file again.
    fs::remove_all(config_path());
}

}  // namespace
}  // namespace quorvel::test
