// The configuration tab's token panel against a SoftHSM token: the driver field and detection,
// the file chooser, listing, the token load, and Save's token branch. The fake module stands in
// where a real token cannot produce the situation (no certificate with a key, a driver fault) or
// where the test must see that the token was not called at all.

#include "fake/fake_pkcs11.h"

#include "core/errors.hpp"
#include "gui/main_window.hpp"
#include "gui/tab_config.hpp"
#include "gui_test_support.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"
#include "token_gui_support.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const LOGGER = "quorvel.gui.tab_config";

Bytes digest() {
    return Bytes(32, 0x5a);
}

struct CertSettings {
    std::string type, driver, pin, cert_id;
    bool operator==(const CertSettings&) const = default;
};

CertSettings settings_of(const SignerService& signers) {
    const AgentState& cfg = signers.state();
    return {cfg.cert.type_text(), cfg.cert.pkcs11_driver, signers.secrets().token_pin.str(),
            cfg.cert.pkcs11_cert_id};
}

std::string config_file_text() {
    std::ifstream file(config_path());
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class TokenPanelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { token_ = new TestToken(); }
    static void TearDownTestSuite() {
        delete token_;
        token_ = nullptr;
    }

    TokenPanelTest() {
        cfg.cert.set_kind(CertificateKind::token);
        fake_reset();
        restore_pin_tries();
    }
    ~TokenPanelTest() override {
        // No test may leave a driver module loaded behind it.
        cfg.set_active_signer(nullptr);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
        fake_reset();
    }

    static const TestToken& token() { return *token_; }

    std::unique_ptr<ConfigTab> make_tab() {
        return std::make_unique<ConfigTab>(nullptr, signers, dialogs, isolated_drivers(dir.path()));
    }

    // The tab with the SoftHSM driver in its field (saved) and, when given, the PIN typed.
    std::unique_ptr<ConfigTab> token_tab(const QString& typed_pin = QString()) {
        cfg.cert.pkcs11_driver = SOFTHSM_MODULE;
        auto tab = make_tab();
        tab->a3_panel()->pin_field()->setText(typed_pin);
        return tab;
    }

    // Lists the token and chooses the entry of `id_hex`; fails the test when it is not offered.
    static void list_and_choose(ConfigTab& tab, const std::string& id_hex) {
        tab.a3_panel()->list_button()->click();
        const auto& certs = tab.a3_panel()->a3_certs();
        for (std::size_t i = 0; i < certs.size(); ++i) {
            if (certs[i].cert_id_hex == id_hex) {
                tab.a3_panel()->cert_choice()->setCurrentIndex(static_cast<int>(i));
                return;
            }
        }
        ADD_FAILURE() << "the listing does not offer " << id_hex;
    }

    // An open token signer, as start-up leaves it: the settings name it and the PIN is in memory.
    std::shared_ptr<A3Pkcs11Signer> open_at_startup(const std::string& id_hex) {
        cfg.set_active_signer(nullptr);
        cfg.cert.pkcs11_driver = SOFTHSM_MODULE;
        signers.remember_token_pin(SharedSecret(SOFTHSM_PIN));
        cfg.cert.pkcs11_cert_id = id_hex;
        auto signer = std::make_shared<A3Pkcs11Signer>(SOFTHSM_MODULE, SOFTHSM_PIN, id_hex);
        cfg.set_active_signer(signer);
        return signer;
    }

    void expect_only_dialog(DialogKind kind, const QString& title, const QString& text) {
        ASSERT_EQ(dialogs.shown().size(), 1u);
        EXPECT_EQ(dialogs.shown()[0].kind, kind) << dialog_kind_name(dialogs.shown()[0].kind);
        EXPECT_EQ(dialogs.shown()[0].title, title);
        EXPECT_EQ(dialogs.shown()[0].text, text);
    }

    static bool is_closed(A3Pkcs11Signer& signer) {
        try {
            signer.sign(digest());
            return false;
        } catch (const SignFailedError& e) {
            return e.user_message() == "Token não está pronto para assinar.";
        }
    }

    TempDir dir;
    AgentState cfg;
    SignerService signers{cfg};
    ScriptedDialogs dialogs;
    LogCapture capture;

private:
    static TestToken* token_;
};

TestToken* TokenPanelTest::token_ = nullptr;

TEST_F(TokenPanelTest, PanelStartsWithTheSavedDriverAnEmptyPinAndNoChoice) {
    cfg.cert.pkcs11_driver = SOFTHSM_MODULE;
    signers.remember_token_pin(SharedSecret("digitado-no-arranque"));
    auto tab = make_tab();
    tab->show();
    EXPECT_TRUE(tab->a3_panel()->isVisible());
    EXPECT_FALSE(tab->a1_panel()->isVisible());

    QStringList labels;
    for (const QLabel* label : tab->a3_panel()->findChildren<QLabel*>()) {
        labels << label->text();
    }
    EXPECT_EQ(
        labels.mid(0, 3),
        (QStringList{QStringLiteral("Biblioteca PKCS#11 (driver do token):"),
                     QStringLiteral("PIN do token:"), QStringLiteral("Certificado no token:")}));
    EXPECT_EQ(tab->a3_panel()->detect_button()->text(), QStringLiteral("Detectar"));
    EXPECT_EQ(tab->a3_panel()->browse_driver_button()->text(), QStringLiteral("Procurar…"));
    EXPECT_EQ(tab->a3_panel()->list_button()->text(), QStringLiteral("Listar"));

    EXPECT_EQ(tab->a3_panel()->driver_field()->text(), QString::fromStdString(SOFTHSM_MODULE));
    EXPECT_TRUE(tab->a3_panel()->pin_field()->text().isEmpty());
    tab->a3_panel()->pin_field()->setText(QStringLiteral("1234"));
    EXPECT_EQ(tab->a3_panel()->pin_field()->displayText(), QStringLiteral("••••"));
    EXPECT_FALSE(tab->a3_panel()->cert_choice()->isEditable());
    EXPECT_EQ(tab->a3_panel()->cert_choice()->count(), 0);
    EXPECT_EQ(tab->a3_panel()->cert_choice()->currentIndex(), -1);
    EXPECT_TRUE(tab->a3_panel()->a3_certs().empty());

    const QLabel* hint = tab->a3_panel()->a3_hint_label();
    EXPECT_EQ(hint->text(),
              QStringLiteral("Padrão: OpenSC (open source, embutido). Para tokens específicos, "
                             "instale o gerenciador do fabricante e selecione a biblioteca "
                             "correspondente."));
    EXPECT_TRUE(hint->wordWrap());
    EXPECT_LE(hint->width(), 440);
    EXPECT_TRUE(has_tone(hint, TextTone::muted));
}

TEST_F(TokenPanelTest, TokenPanelFitsTheWindowAtItsDefaultSize) {
    cfg.cert.pkcs11_driver = SOFTHSM_MODULE;
    LogHandlerList handlers;
    MainWindow window(signers, dialogs, handlers);
    window.show();
    spin_events(30ms);
    EXPECT_EQ(window.size(), QSize(520, 480));
    QWidget* tab = window.notebook()->widget(0);
    QWidget* panel = window.tab_config()->a3_panel();
    ASSERT_TRUE(panel->isVisible());
    for (QWidget* widget : panel->findChildren<QWidget*>()) {
        if (!widget->isVisible()) {
            continue;
        }
        const QPoint right_edge = widget->mapTo(tab, QPoint(widget->width(), 0));
        EXPECT_LE(right_edge.x(), tab->width()) << widget->metaObject()->className();
        if (const auto* label = qobject_cast<QLabel*>(widget); label && label->wordWrap()) {
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        } else if (label || qobject_cast<QAbstractButton*>(widget)) {
            EXPECT_GE(widget->width(), widget->sizeHint().width())
                << (label ? label->text() : static_cast<QAbstractButton*>(widget)->text())
                       .toStdString();
        }
    }
    // The buttons are given in characters: "Procurar…" gets ten, the other two nine.
    const int digit =
        window.tab_config()->a3_panel()->list_button()->fontMetrics().horizontalAdvance('0');
    EXPECT_GE(window.tab_config()->a3_panel()->list_button()->width(), 9 * digit);
    EXPECT_GE(window.tab_config()->a3_panel()->detect_button()->width(), 9 * digit);
    EXPECT_GE(window.tab_config()->a3_panel()->browse_driver_button()->width(), 10 * digit);
}

TEST_F(TokenPanelTest, DriverFieldStartsFromTheSavedDriverElseTheProposedOne) {
    const fs::path env_module = dir / "env" / "libenv-token.so";
    touch(env_module);
    const fs::path bundled = dir / "drivers" / "linux" / "opensc-pkcs11.so";
    struct Case {
        std::string name;
        std::string saved;
        std::map<std::string, std::string> env;
        bool bundled_opensc;
        std::string expected;
    };
    const Case cases[] = {
        {"saved wins over the environment",
         SOFTHSM_MODULE,
         {{"QUORVEL_PKCS11_DRIVER", env_module.string()}},
         true,
         SOFTHSM_MODULE},
        {"environment, trimmed",
         "",
         {{"QUORVEL_PKCS11_DRIVER", "  " + env_module.string() + " "}},
         true,
         env_module.string()},
        {"driver folder", "", {}, true, bundled.string()},
        {"nothing anywhere", "", {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "drivers");
        if (c.bundled_opensc) {
            touch(bundled);
        }
        cfg.cert.pkcs11_driver = c.saved;
        ConfigTab tab(nullptr, signers, dialogs, isolated_drivers(dir.path(), c.env));
        EXPECT_EQ(tab.a3_panel()->driver_field()->text().toStdString(), c.expected);
    }
    EXPECT_TRUE(dialogs.shown().empty());
}

TEST_F(TokenPanelTest, DetectPutsTheEnvironmentsModuleInTheFieldEvenWhenNothingIsDetected) {
    const fs::path env_module = dir / "env" / "libenv-token.so";
    touch(env_module);
    cfg.cert.pkcs11_driver = SOFTHSM_MODULE;
    ConfigTab tab(nullptr, signers, dialogs,
                  isolated_drivers(dir.path(), {{"PKCS11_DRIVER", env_module.string()}}));
    EXPECT_EQ(tab.a3_panel()->driver_field()->text().toStdString(), SOFTHSM_MODULE);
    tab.a3_panel()->detect_button()->click();
    EXPECT_EQ(tab.a3_panel()->driver_field()->text().toStdString(), env_module.string());
    expect_only_dialog(DialogKind::Information, QStringLiteral("Driver detectado"),
                       QStringLiteral("Driver selecionado:\n") +
                           QString::fromStdString(env_module.string()) +
                           QStringLiteral("\n\nDetectados:\n"));
}

TEST_F(TokenPanelTest, DetectListsEveryDetectedDriverAndProposesOpenSc) {
    const fs::path folder = dir / "drivers" / "linux";
    touch(folder / "opensc-pkcs11.so");
    touch(folder / "mytoken.so");
    touch(folder / "libx.so.2");
    touch(dir / "usr/lib/libeTPkcs11.so");
    touch(dir / "usr/lib/x86_64-linux-gnu/opensc-pkcs11.so");
    auto tab = make_tab();
    tab->a3_panel()->driver_field()->setText(QStringLiteral("/digitado.so"));
    tab->a3_panel()->detect_button()->click();

    const QString bundled_opensc = QString::fromStdString((folder / "opensc-pkcs11.so").string());
    EXPECT_EQ(tab->a3_panel()->driver_field()->text(), bundled_opensc);
    const QString root = QString::fromStdString(dir.path().string());
    expect_only_dialog(
        DialogKind::Information, QStringLiteral("Driver detectado"),
        QStringLiteral("Driver selecionado:\n") + bundled_opensc +
            QStringLiteral("\n\nDetectados:\n") + QStringLiteral("• mytoken (embutido): ") +
            QString::fromStdString((folder / "mytoken.so").string()) + QStringLiteral("\n") +
            QStringLiteral("• OpenSC (embutido): ") + bundled_opensc + QStringLiteral("\n") +
            QStringLiteral("• SafeNet eToken: ") + root +
            QStringLiteral("/usr/lib/libeTPkcs11.so\n") + QStringLiteral("• OpenSC (x86_64): ") +
            root + QStringLiteral("/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"));
}

TEST_F(TokenPanelTest, DetectWithoutAnyDriverWarnsAndLeavesTheField) {
    auto tab = make_tab();
    EXPECT_TRUE(tab->a3_panel()->driver_field()->text().isEmpty());
    tab->a3_panel()->driver_field()->setText(QStringLiteral("/meu/driver.so"));
    tab->a3_panel()->detect_button()->click();
    EXPECT_EQ(tab->a3_panel()->driver_field()->text(), QStringLiteral("/meu/driver.so"));
    expect_only_dialog(DialogKind::Warning, QStringLiteral("Driver não encontrado"),
                       QStringLiteral("Nenhum driver de token conhecido foi encontrado.\nInstale o "
                                      "gerenciador do fabricante e use 'Procurar…' para apontar a "
                                      "biblioteca."));
}

TEST_F(TokenPanelTest, BrowseReplacesTheDriverOnlyWhenAFileIsChosen) {
    auto tab = make_tab();
    tab->a3_panel()->driver_field()->setText(QStringLiteral("/antes.so"));
    dialogs.answer_path(DialogKind::OpenFile, std::nullopt);
    tab->a3_panel()->browse_driver_button()->click();
    EXPECT_EQ(tab->a3_panel()->driver_field()->text(), QStringLiteral("/antes.so"));
    dialogs.answer_path(DialogKind::OpenFile, QStringLiteral("/opt/fabricante/libtoken.so"));
    tab->a3_panel()->browse_driver_button()->click();
    EXPECT_EQ(tab->a3_panel()->driver_field()->text(),
              QStringLiteral("/opt/fabricante/libtoken.so"));
    ASSERT_EQ(dialogs.shown().size(), 2u);
    for (const ShownDialog& shown : dialogs.shown()) {
        EXPECT_EQ(shown.title, QStringLiteral("Selecionar biblioteca PKCS#11"));
        EXPECT_EQ(
            shown.text,
            QStringLiteral("Bibliotecas PKCS#11 (*.dll *.dylib *.so);;Todos os arquivos (*)"));
        // Some makers ship their module without an extension, or with a version after it.
        for (const char* file : {"libtoken", "libtoken.so.3", "opensc-pkcs11.so"}) {
            EXPECT_TRUE(filter_shows(shown.text, QStringLiteral("Todos os arquivos"),
                                     QString::fromUtf8(file)))
                << file;
        }
        EXPECT_FALSE(filter_shows(shown.text, QStringLiteral("Bibliotecas PKCS#11"),
                                  QStringLiteral("libtoken")));
    }
}

TEST_F(TokenPanelTest, ListingOffersTheCertificatesWithAKeyAndLeavesTheActiveSignerAlone) {
    struct Case {
        std::string name;
        QString typed;
        std::string in_memory;
    };
    const Case cases[] = {{"PIN typed", QString::fromStdString(SOFTHSM_PIN), ""},
                          {"PIN held in memory", QString(), SOFTHSM_PIN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.clear_shown();
        std::vector<std::size_t> modules_at_close;
        const auto active = recording_signer("Ativo", &modules_at_close);
        cfg.set_active_signer(active);
        signers.remember_token_pin(SharedSecret(c.in_memory));
        auto tab = token_tab(c.typed);
        tab->a3_panel()->list_button()->click();

        EXPECT_TRUE(dialogs.shown().empty());
        std::vector<TokenCertificate> expected;
        for (const TokenEntry& e : token().entries()) {
            if (e.with_key) {
                expected.push_back({e.id_hex, e.cn, e.valid_to, e.expired});
            }
        }
        auto listed = tab->a3_panel()->a3_certs();
        const auto by_id = [](const TokenCertificate& a, const TokenCertificate& b) {
            return a.cert_id_hex < b.cert_id_hex;
        };
        std::sort(listed.begin(), listed.end(), by_id);
        std::sort(expected.begin(), expected.end(), by_id);
        EXPECT_EQ(listed, expected);

        ASSERT_EQ(tab->a3_panel()->cert_choice()->count(),
                  static_cast<int>(tab->a3_panel()->a3_certs().size()));
        for (int i = 0; i < tab->a3_panel()->cert_choice()->count(); ++i) {
            EXPECT_EQ(
                tab->a3_panel()->cert_choice()->itemText(i),
                TestToken::choice_text(token().entry(tab->a3_panel()->a3_certs()[i].cert_id_hex)));
        }
        EXPECT_EQ(tab->a3_panel()->cert_choice()->currentIndex(), 0);
        EXPECT_EQ(tab->a3_panel()->selected_cert_id(), tab->a3_panel()->a3_certs()[0].cert_id_hex);
        EXPECT_EQ(cfg.active_signer(), active);
        EXPECT_TRUE(modules_at_close.empty());
    }
}

TEST_F(TokenPanelTest, ListingNeedsADriverAndAPinAndDoesNotCallTheTokenWithoutThem) {
    fake_add_token(3, "falso", SOFTHSM_PIN.c_str());
    struct Case {
        std::string name;
        QString driver;
        QString typed;
        std::string in_memory;
        QString text;
    };
    const Case cases[] = {
        {"blank driver", QStringLiteral("   "), QStringLiteral("123456"), SOFTHSM_PIN,
         QStringLiteral("Indique a biblioteca PKCS#11 do token.")},
        {"no PIN anywhere", QString::fromStdString(FAKE_MODULE), QString(), "",
         QStringLiteral("Informe o PIN do token para listar os certificados.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.clear_shown();
        signers.remember_token_pin(SharedSecret(c.in_memory));
        auto tab = make_tab();
        tab->a3_panel()->driver_field()->setText(c.driver);
        tab->a3_panel()->pin_field()->setText(c.typed);
        tab->a3_panel()->list_button()->click();
        expect_only_dialog(DialogKind::Warning, QStringLiteral("Aviso"), c.text);
        EXPECT_EQ(tab->a3_panel()->cert_choice()->count(), 0);
    }
    // Without a PIN the token is only asked whether its reader has a keypad: no session, no
    // login.
    for (const char* call : {"C_OpenSession", "C_Login"}) {
        EXPECT_EQ(std::string(fake_call_log()).find(call), std::string::npos) << fake_call_log();
    }
}

TEST_F(TokenPanelTest, FailedListingKeepsTheEarlierEntriesAndChoice) {
    auto tab = token_tab(QString::fromStdString(SOFTHSM_PIN));
    list_and_choose(*tab, "0e0e");
    const auto earlier = tab->a3_panel()->a3_certs();
    const int chosen = tab->a3_panel()->cert_choice()->currentIndex();
    ASSERT_TRUE(dialogs.shown().empty());

    fake_add_token(3, "falso", SOFTHSM_PIN.c_str());
    fake_set_rv("C_GetSlotList", CKR_DEVICE_ERROR);
    struct Case {
        std::string name;
        std::string driver;
        QString pin;
        QString text;
    };
    const Case cases[] = {
        {"wrong PIN", SOFTHSM_MODULE, QStringLiteral("000000"),
         QStringLiteral("PIN do token incorreto.")},
        {"driver that cannot be loaded", "/nao/existe/libtoken.so", QStringLiteral("123456"),
         QStringLiteral("Falha ao carregar o driver: /nao/existe/libtoken.so")},
        {"driver fault the token layer does not translate", FAKE_MODULE, QStringLiteral("123456"),
         QStringLiteral("Falha ao listar certificados: CKR_DEVICE_ERROR (0x30)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs.clear_shown();
        tab->a3_panel()->driver_field()->setText(QString::fromStdString(c.driver));
        tab->a3_panel()->pin_field()->setText(c.pin);
        tab->a3_panel()->list_button()->click();
        expect_only_dialog(DialogKind::Error, QStringLiteral("Token A3"), c.text);
        EXPECT_EQ(tab->a3_panel()->a3_certs(), earlier);
        EXPECT_EQ(tab->a3_panel()->cert_choice()->count(), static_cast<int>(earlier.size()));
        EXPECT_EQ(tab->a3_panel()->cert_choice()->currentIndex(), chosen);
        EXPECT_EQ(tab->a3_panel()->selected_cert_id(), "0e0e");
    }
}

TEST_F(TokenPanelTest, ListingWithoutAnyKeyEmptiesTheChoiceAndFallsBackToTheSavedId) {
    auto tab = token_tab(QString::fromStdString(SOFTHSM_PIN));
    cfg.cert.pkcs11_cert_id = "beef";
    list_and_choose(*tab, "c0de");
    ASSERT_EQ(tab->a3_panel()->selected_cert_id(), "c0de");

    // The fake token holds one certificate, and no private key for it.
    fake_add_token(3, "falso", SOFTHSM_PIN.c_str());
    const Bytes der = token().entry("dd01").pair.cert_der();
    const unsigned char id[] = {0xdd, 0x01};
    fake_add_object(3, CKO_CERTIFICATE, id, sizeof id, der.data(), der.size());
    tab->a3_panel()->driver_field()->setText(QString::fromStdString(FAKE_MODULE));
    tab->a3_panel()->list_button()->click();

    expect_only_dialog(DialogKind::Warning, QStringLiteral("Token A3"),
                       QStringLiteral("Nenhum certificado com chave privada encontrado no token."));
    EXPECT_TRUE(tab->a3_panel()->a3_certs().empty());
    EXPECT_EQ(tab->a3_panel()->cert_choice()->count(), 0);
    EXPECT_TRUE(tab->a3_panel()->cert_choice()->currentText().isEmpty());
    EXPECT_EQ(tab->a3_panel()->selected_cert_id(), "beef");
    cfg.cert.pkcs11_cert_id.clear();
    EXPECT_EQ(tab->a3_panel()->selected_cert_id(), "");
}

TEST_F(TokenPanelTest, EffectivePinIsTheTypedTextElseThePinInMemory) {
    struct Case {
        QString typed;
        std::string in_memory;
        std::string expected;
    };
    const Case cases[] = {
        {QString(), "", ""}, {QString(), "4321", "4321"}, {QStringLiteral(" 12 "), "4321", " 12 "}};
    auto tab = make_tab();
    for (const Case& c : cases) {
        tab->a3_panel()->pin_field()->setText(c.typed);
        signers.remember_token_pin(SharedSecret(c.in_memory));
        EXPECT_EQ(tab->a3_panel()->effective_a3_pin().str(), c.expected);
    }
}

TEST_F(TokenPanelTest, LoadReleasesThePreviousSignerThenOpensTheChosenCertificate) {
    std::vector<std::size_t> modules_at_close;
    const auto previous = recording_signer("Arquivo A1", &modules_at_close);
    cfg.set_active_signer(previous);
    cfg.cert.pkcs11_driver = "  " + SOFTHSM_MODULE + " ";
    auto tab = make_tab();
    tab->a3_panel()->pin_field()->setText(QString::fromStdString(SOFTHSM_PIN));
    list_and_choose(*tab, "c0de");
    tab->load_button()->click();

    expect_only_dialog(DialogKind::Information, QStringLiteral("Sucesso"),
                       QStringLiteral("Certificado carregado com sucesso."));
    // The previous signer was let go while no driver module was loaded yet.
    EXPECT_EQ(modules_at_close, std::vector<std::size_t>{0});
    auto first = std::dynamic_pointer_cast<A3Pkcs11Signer>(cfg.active_signer());
    ASSERT_TRUE(first);
    EXPECT_EQ(der_of(first->certificate()), token().entry("c0de").pair.cert_der());
    EXPECT_EQ(first->driver_path(), SOFTHSM_MODULE);
    EXPECT_EQ(settings_of(signers), (CertSettings{"a3", SOFTHSM_MODULE, SOFTHSM_PIN, "c0de"}));
    EXPECT_TRUE(tab->a3_panel()->pin_field()->text().isEmpty()) << "the PIN is kept in memory only";
    EXPECT_FALSE(tab->a3_panel()->pin_field()->isUndoAvailable());
    EXPECT_FALSE(fs::exists(config_path())) << "Load must not write the configuration file";
    EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:  Bruno Token"));
    EXPECT_EQ(tab->validity_label()->text().right(10), QStringLiteral("2098-07-20"));
    EXPECT_EQ(tab->status_label()->text(), QStringLiteral("Status:   ✅ Válido"));
    EXPECT_TRUE(has_tone(tab->status_label(), TextTone::ok));
    EXPECT_TRUE(
        capture.contains(LOGGER, spdlog::level::info, "config_gui.load_certificate ok type=a3"));
    EXPECT_NO_THROW(first->sign(digest()));

    // Loading another certificate closes the open token first.
    dialogs.clear_shown();
    list_and_choose(*tab, "0a1b");
    tab->load_button()->click();
    auto second = std::dynamic_pointer_cast<A3Pkcs11Signer>(cfg.active_signer());
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(is_closed(*first));
    EXPECT_EQ(der_of(second->certificate()), token().entry("0a1b").pair.cert_der());
    EXPECT_EQ(cfg.cert.pkcs11_cert_id, "0a1b");
    EXPECT_EQ(pkcs11::loaded_module_count(), 1u);
}

TEST_F(TokenPanelTest, LoadFailuresShowTheCauseLeaveNoSignerAndKeepTheSettings) {
    // A driver module in a folder that every user may write to.
    const fs::path open_folder = dir / "aberta";
    fs::create_directories(open_folder);
    fs::permissions(open_folder, fs::perms(0777));
    const fs::path exposed = open_folder / "libtoken.so";
    fs::copy_file(FAKE_MODULE, exposed);
    const QString refused =
        QStringLiteral("O driver PKCS#11 ") + QString::fromStdString(exposed.string()) +
        QStringLiteral(" foi recusado: a pasta ") + QString::fromStdString(open_folder.string()) +
        QStringLiteral(" pode ser alterada por outros usuários.");
    struct Case {
        std::string name;
        std::string driver;
        QString typed;
        std::string saved_id;
        std::string choose;  // an entry of the listing, or empty
        QString message;
        QString status;
    };
    const Case cases[] = {
        {"wrong PIN", SOFTHSM_MODULE, QStringLiteral("000000"), "", "",
         QStringLiteral("PIN do token incorreto."),
         QStringLiteral("Status:   ❌ PIN do token incorreto.")},
        {"no PIN typed and none in memory: the token refuses the empty PIN", SOFTHSM_MODULE,
         QString(), "", "", QStringLiteral("PIN do token incorreto."),
         QStringLiteral("Status:   ❌ PIN do token incorreto.")},
        {"expired certificate chosen", SOFTHSM_MODULE, QString::fromStdString(SOFTHSM_PIN), "",
         "0e0e", QStringLiteral("Certificado vencido em 01/05/2023."),
         QStringLiteral("Status:   ❌ Certificado vencido em 01/05/2023.")},
        {"saved certificate gone from the token", SOFTHSM_MODULE,
         QString::fromStdString(SOFTHSM_PIN), "ffff", "",
         QStringLiteral("Certificado selecionado não encontrado no token."),
         QStringLiteral("Status:   ❌ Certificado selecionado não encontrado no token.")},
        {"driver that cannot be loaded", "/nao/existe/libtoken.so", QStringLiteral("123456"), "",
         "", QStringLiteral("Falha ao carregar o driver: /nao/existe/libtoken.so"),
         QStringLiteral("Status:   ❌ Falha ao carregar o driver: /nao/existe/libtoken.so")},
        {"driver in a folder others can change", exposed.string(), QStringLiteral("123456"), "", "",
         refused, QStringLiteral("Status:   ❌ ") + refused},
        {"saved identifier that is not hexadecimal", SOFTHSM_MODULE,
         QString::fromStdString(SOFTHSM_PIN), "zz", "",
         QStringLiteral("Identificador de certificado não hexadecimal: zz"),
         QStringLiteral("Status:   ❌ Erro: Identificador de certificado não hexadecimal: zz")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restore_pin_tries();  // a case before may have left a wrong PIN's warning on the token
        cfg.cert.set_kind(CertificateKind::token);
        cfg.cert.pkcs11_driver = c.driver;
        signers.remember_token_pin({});
        cfg.cert.pkcs11_cert_id = c.saved_id;
        std::vector<std::size_t> modules_at_close;
        const auto previous = recording_signer("Anterior", &modules_at_close);
        cfg.set_active_signer(previous);
        const CertSettings before = settings_of(signers);
        auto tab = make_tab();
        tab->a3_panel()->pin_field()->setText(c.typed);
        if (!c.choose.empty()) {
            list_and_choose(*tab, c.choose);
        }
        dialogs.clear_shown();
        tab->load_button()->click();

        expect_only_dialog(DialogKind::Error, QStringLiteral("Erro ao carregar certificado"),
                           c.message);
        EXPECT_EQ(tab->status_label()->text(), c.status);
        EXPECT_TRUE(has_tone(tab->status_label(), TextTone::error));
        EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:  —"));
        EXPECT_FALSE(cfg.active_signer());
        EXPECT_EQ(modules_at_close.size(), 1u);
        EXPECT_EQ(settings_of(signers), before);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
        EXPECT_TRUE(
            capture.contains(LOGGER, spdlog::level::warn,
                             "config_gui.load_certificate failed msg=" + c.message.toStdString()));
    }
}

TEST_F(TokenPanelTest, ReloadIsNeededUnlessTheOpenTokenMatchesDriverCertificateAndPin) {
    struct Case {
        std::string name;
        bool token_active;
        std::string driver;
        std::string cert_id;
        QString typed;
        bool expected;
    };
    const Case cases[] = {
        {"same driver, certificate, no PIN typed", true, SOFTHSM_MODULE, "0a1b", QString(), false},
        {"PIN typed equal to the one in memory", true, SOFTHSM_MODULE, "0a1b",
         QString::fromStdString(SOFTHSM_PIN), false},
        {"no active signer", false, SOFTHSM_MODULE, "0a1b", QString(), true},
        {"another driver text", true, SOFTHSM_MODULE + "x", "0a1b", QString(), true},
        {"another certificate", true, SOFTHSM_MODULE, "c0de", QString(), true},
        {"another PIN typed", true, SOFTHSM_MODULE, "0a1b", QStringLiteral("654321"), true},
    };
    const auto token_signer = open_at_startup("0a1b");
    auto tab = make_tab();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.set_active_signer(c.token_active ? std::shared_ptr<Signer>(token_signer) : nullptr);
        tab->a3_panel()->pin_field()->setText(c.typed);
        EXPECT_EQ(tab->a3_panel()->a3_reload_needed(c.driver, c.cert_id), c.expected);
    }
    // A signer of another kind always needs the token opened.
    cfg.set_active_signer(recording_signer("Arquivo"));
    tab->a3_panel()->pin_field()->clear();
    EXPECT_TRUE(tab->a3_panel()->a3_reload_needed(SOFTHSM_MODULE, "0a1b"));
    cfg.set_active_signer(nullptr);
}

TEST_F(TokenPanelTest, SaveKeepsAnUnchangedOpenTokenWithoutTouchingIt) {
    for (const QString& typed : {QString(), QString::fromStdString(SOFTHSM_PIN)}) {
        SCOPED_TRACE(typed.toStdString());
        dialogs.clear_shown();
        const auto signer = open_at_startup("0a1b");
        auto tab = make_tab();
        tab->sync_certificate_panel_if_loaded();
        tab->a3_panel()->pin_field()->setText(typed);
        tab->save_button()->click();

        expect_only_dialog(DialogKind::Information, QStringLiteral("Salvo"),
                           QStringLiteral("Configurações salvas com sucesso."));
        EXPECT_TRUE(tab->a3_panel()->pin_field()->text().isEmpty());
        EXPECT_EQ(signers.secrets().token_pin.str(), SOFTHSM_PIN);
        EXPECT_EQ(cfg.active_signer(), signer);
        EXPECT_FALSE(is_closed(*signer));
        EXPECT_EQ(pkcs11::loaded_module_count(), 1u);
        EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:  Ana Token"));
        EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::info,
                                     "config_gui.save_settings a3_reload_skipped"));
        const auto saved = load_config();
        EXPECT_EQ(saved->cert.type_text(), "a3");
        EXPECT_EQ(saved->cert.pkcs11_driver, SOFTHSM_MODULE);
        EXPECT_EQ(saved->cert.pkcs11_cert_id, "0a1b");
        EXPECT_EQ(config_file_text().find(SOFTHSM_PIN), std::string::npos);
    }
    EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::info,
                                 "config_gui.save_settings type=a3 pfx_set=False driver_set=True"));
}

TEST_F(TokenPanelTest, SaveReopensTheTokenWithANewlyChosenCertificate) {
    const auto old_signer = open_at_startup("0a1b");
    auto tab = make_tab();
    list_and_choose(*tab, "c0de");
    tab->save_button()->click();

    expect_only_dialog(DialogKind::Information, QStringLiteral("Salvo"),
                       QStringLiteral("Configurações salvas com sucesso."));
    EXPECT_TRUE(is_closed(*old_signer));
    auto signer = std::dynamic_pointer_cast<A3Pkcs11Signer>(cfg.active_signer());
    ASSERT_TRUE(signer);
    EXPECT_EQ(der_of(signer->certificate()), token().entry("c0de").pair.cert_der());
    EXPECT_EQ(cfg.cert.pkcs11_cert_id, "c0de");
    EXPECT_EQ(load_config()->cert.pkcs11_cert_id, "c0de");
    EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:  Bruno Token"));
    EXPECT_FALSE(capture.contains(LOGGER, spdlog::level::info,
                                  "config_gui.save_settings a3_reload_skipped"));
}

TEST_F(TokenPanelTest, SaveWithANewWrongPinForgetsThatPinAndWarns) {
    const auto old_signer = open_at_startup("0a1b");
    auto tab = make_tab();
    tab->a3_panel()->pin_field()->setText(QStringLiteral("999999"));
    tab->save_button()->click();

    expect_only_dialog(DialogKind::Warning, QStringLiteral("Salvo com aviso"),
                       QStringLiteral("Configurações salvas com sucesso.\n\nNão foi possível "
                                      "carregar o certificado neste momento; confira os dados. "
                                      "(PIN do token incorreto.)"));
    EXPECT_TRUE(is_closed(*old_signer));
    EXPECT_FALSE(cfg.active_signer());
    EXPECT_EQ(tab->status_label()->text(), QStringLiteral("Status:   ❌ PIN do token incorreto."));
    EXPECT_TRUE(has_tone(tab->status_label(), TextTone::error));
    // Save stored the PIN it was given, and forgot it when the token refused it: nothing tries
    // it again by itself.
    EXPECT_TRUE(signers.secrets().token_pin.empty());
    EXPECT_EQ(load_config()->cert.pkcs11_driver, SOFTHSM_MODULE);
    EXPECT_EQ(config_file_text().find("999999"), std::string::npos);
    EXPECT_TRUE(capture.contains(LOGGER, spdlog::level::warn,
                                 "config_gui.save_settings reload_failed msg=PIN do token "
                                 "incorreto."));
}

TEST_F(TokenPanelTest, SaveWithoutADriverClosesTheTokenAndClearsThePreview) {
    const auto old_signer = open_at_startup("0a1b");
    auto tab = make_tab();
    tab->sync_certificate_panel_if_loaded();
    tab->a3_panel()->driver_field()->setText(QStringLiteral("  "));
    tab->save_button()->click();

    expect_only_dialog(DialogKind::Information, QStringLiteral("Salvo"),
                       QStringLiteral("Configurações salvas com sucesso."));
    EXPECT_TRUE(is_closed(*old_signer));
    EXPECT_FALSE(cfg.active_signer());
    EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:  —"));
    EXPECT_EQ(tab->status_label()->text(), QStringLiteral("Status:   —"));
    EXPECT_EQ(load_config()->cert.pkcs11_driver, "");
    EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
}

}  // namespace
}  // namespace quorvel::test
