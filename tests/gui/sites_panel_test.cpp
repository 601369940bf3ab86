/*
 * Drives the allowed-sites panel through its real buttons and checks that the list on screen, the
 * allow-list in the shared AgentState and the configuration file stay in step. The fixture clears
 * the configuration folder, seeds one site and owns the state, while scripted dialogs supply the
 * answers and record what was shown. A test adjusts the state first, then builds the panel, queues
 * an answer and clicks. Further tests cover a failed save, the certificate settings that share the
 * file, a running server that reads the same state, and the panel's place in the configuration
 * tab.
 */
#include "gui/sites_panel.hpp"

#include "core/config.hpp"
#include "gui/tab_config.hpp"
#include "gui_test_support.hpp"
#include "server_test_support.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"

#include <gtest/gtest.h>

#include <QListWidget>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

const QString INSECURE_TEXT = QStringLiteral(
    "Sites com http:// não podem ser permitidos: sem criptografia, outro computador da rede "
    "poderia se passar pelo site.\nUse o endereço com https://. (http:// só é aceito para este "
    "computador: localhost, 127.0.0.1 ou [::1].)");
const QString SCHEME_TEXT = QStringLiteral(
    "Somente endereços de sites com https:// podem ser permitidos (ou http:// para este "
    "computador).");
// For input that does not form a site address: one without a scheme, or one with a wildcard in the
// host.
const QString INVALID_TEXT = QStringLiteral(
    "Endereço de site inválido.\nInforme o endereço completo, começando com https://, por exemplo "
    "https://www.exemplo.com.br.");

class SitesPanelTest : public ::testing::Test {
protected:
    SitesPanelTest() {
        std::error_code ignored;
        fs::remove_all(config_path().parent_path(), ignored);
        cfg.server.allowed_origins = merge_allowed_origins({"https://a.example"});
    }

    // Called by each test rather than by the constructor, so that a test can first replace the
    // list in cfg. The panel works on the fixture's cfg and dialogs and has to be destroyed before
    // them; a local unique_ptr in the test body ensures that.
    std::unique_ptr<AllowedSitesPanel> make_panel() {
        return std::make_unique<AllowedSitesPanel>(nullptr, cfg, dialogs);
    }

    // The origins the panel shows, in order.
    static std::vector<std::string> shown_origins(const AllowedSitesPanel& panel) {
        std::vector<std::string> out;
        for (int row = 0; row < panel.site_list()->count(); ++row) {
            // Reads the origin from the item's data, not its visible text, because the companion's
            // row carries extra words after the origin.
            out.push_back(
                panel.site_list()->item(row)->data(Qt::UserRole).toString().toStdString());
        }
        return out;
    }

    // The allow-list that start-up would read from the file now.
    static std::vector<std::string> saved_origins() {
        // Loads into a separate Settings object, so the result reflects the file alone and cannot
        // be satisfied by what cfg holds in memory.
        Settings settings;
        load_settings(settings);
        return settings.server.allowed_origins.list();
    }

    static std::vector<std::string> with_companion(std::vector<std::string> origins) {
        origins.insert(origins.begin(), COMPANION_EXTENSION_ORIGIN);
        return origins;
    }

    static void select(AllowedSitesPanel& panel, const std::string& origin) {
        for (int row = 0; row < panel.site_list()->count(); ++row) {
            QListWidgetItem* item = panel.site_list()->item(row);
            if (item->data(Qt::UserRole).toString().toStdString() == origin) {
                panel.site_list()->setCurrentItem(item);
                return;
            }
        }
        // Records a failure without ending the test: the caller goes on with the selection
        // unchanged, so later checks may fail as well.
        ADD_FAILURE() << origin << " is not shown";
    }

    AgentState cfg;

    // Built on cfg, so it must stay declared after it; members are destroyed in reverse order,
    // which lets cfg outlive it.
    SignerService signers{cfg};
    ScriptedDialogs dialogs;
    LogCapture capture;
};

TEST_F(SitesPanelTest, ShowsTheCompanionFirstAndFixedThenTheAllowedSites) {
    cfg.server.allowed_origins =
        merge_allowed_origins({"https://a.example", "http://localhost:3000"});
    auto panel = make_panel();
    EXPECT_EQ(panel->title(), QStringLiteral(" Sites permitidos "));
    EXPECT_EQ(panel->add_button()->text(), QStringLiteral("Adicionar…"));
    EXPECT_EQ(panel->remove_button()->text(), QStringLiteral("Remover"));
    EXPECT_EQ(shown_origins(*panel),
              with_companion({"https://a.example", "http://localhost:3000"}));
    const QListWidgetItem* fixed = panel->site_list()->item(0);
    EXPECT_TRUE(fixed->text().startsWith(QString::fromLatin1(COMPANION_EXTENSION_ORIGIN)));
    EXPECT_TRUE(fixed->text().contains(QStringLiteral("sempre permitida")));
    EXPECT_EQ(panel->site_list()->item(1)->text(), QStringLiteral("https://a.example"));
    // A fresh panel starts without a selection, and Remove is enabled only by selecting a
    // removable site.
    EXPECT_FALSE(panel->remove_button()->isEnabled()) << "nothing selected";
}

TEST_F(SitesPanelTest, EachAddressIsAddedAsItsOriginOrRefusedWithTheReason) {
    auto panel = make_panel();
    struct Case {
        // Printed by SCOPED_TRACE, so a failure inside the loop names the step it came from.
        const char* name;
        std::optional<QString> answer;   // nullopt: the prompt is cancelled
        std::vector<std::string> sites;  // after the step, companion left out
        std::optional<DialogKind> told;  // the dialog that follows the prompt, if any
        // Compared only when told is set; the other cases leave both empty.
        QString title, text;
    };
    const Case cases[] = {
        {"cancelled", std::nullopt, {"https://a.example"}, std::nullopt, {}, {}},
        {"plain https",
         QStringLiteral("https://b.example"),
         {"https://a.example", "https://b.example"},
         std::nullopt,
         {},
         {}},
        {"pasted page: path, query and fragment dropped",
         QStringLiteral("  https://Docs.Example:443/assinar/contrato?id=7#fim \n"),
         {"https://a.example", "https://b.example", "https://docs.example"},
         std::nullopt,
         {},
         {}},
        {"this computer over http",
         QStringLiteral("http://localhost:8080/teste"),
         {"https://a.example", "https://b.example", "https://docs.example",
          "http://localhost:8080"},
         std::nullopt,
         {},
         {}},
        {"http of another computer",
         QStringLiteral("http://intranet.example/app"),
         {"https://a.example", "https://b.example", "https://docs.example",
          "http://localhost:8080"},
         DialogKind::Warning,
         QStringLiteral("Endereço não aceito"),
         INSECURE_TEXT},
        {"another scheme",
         QStringLiteral("ftp://arquivos.example"),
         {"https://a.example", "https://b.example", "https://docs.example",
          "http://localhost:8080"},
         DialogKind::Warning,
         QStringLiteral("Endereço não aceito"),
         SCHEME_TEXT},
        {"no scheme",
         QStringLiteral("www.exemplo.com.br/assinar"),
         {"https://a.example", "https://b.example", "https://docs.example",
          "http://localhost:8080"},
         DialogKind::Warning,
         QStringLiteral("Endereço não aceito"),
         INVALID_TEXT},
        {"a wildcard",
         QStringLiteral("https://*.example.com"),
         {"https://a.example", "https://b.example", "https://docs.example",
          "http://localhost:8080"},
         DialogKind::Warning,
         QStringLiteral("Endereço não aceito"),
         INVALID_TEXT},
        {"already there, written otherwise",
         QStringLiteral("HTTPS://B.example/outra-pagina"),
         {"https://a.example", "https://b.example", "https://docs.example",
          "http://localhost:8080"},
         DialogKind::Information,
         QStringLiteral("Site já permitido"),
         QStringLiteral("O site https://b.example já está na lista.")},
    };
    bool saved_once = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets the dialogs of the previous step, so that front() below is this step's prompt
        // and the counts start from zero.
        dialogs.clear_shown();
        dialogs.answer_input(c.answer);
        panel->add_button()->click();

        // Ends the test here if no prompt appeared, since front() on an empty list is undefined.
        ASSERT_FALSE(dialogs.shown().empty());
        const ShownDialog& prompt = dialogs.shown().front();
        EXPECT_EQ(prompt.kind, DialogKind::Text);
        EXPECT_EQ(prompt.title, QStringLiteral("Adicionar site"));
        EXPECT_TRUE(prompt.text.contains(QStringLiteral("https://www.exemplo.com.br")));
        if (c.told) {
            ASSERT_EQ(dialogs.shown().size(), 2u);
            EXPECT_EQ(dialogs.shown()[1].kind, *c.told);
            EXPECT_EQ(dialogs.shown()[1].title, c.title);
            EXPECT_EQ(dialogs.shown()[1].text, c.text);
        } else {
            EXPECT_EQ(dialogs.shown().size(), 1u);
        }

        const std::vector<std::string> expected = with_companion(c.sites);
        EXPECT_EQ(cfg.server.allowed_origins.list(), expected);
        EXPECT_EQ(shown_origins(*panel), expected);
        // Nothing is written until something changes; from then on the file follows the list.
        saved_once = saved_once || c.sites.size() > 1;
        // The cancelled step leaves one site, so no file may exist yet. The second step brings two
        // and sets saved_once, which then stays true through the refused steps: those must leave
        // the file as it was.
        EXPECT_EQ(fs::exists(config_path()), saved_once);
        if (saved_once) {
            EXPECT_EQ(saved_origins(), expected);
        }
        // Skips the cancelled step, which has no answer, and the steps that end in a message. New
        // sites are appended, so the one just added is expected.back().
        if (!c.told && c.answer) {
            // The new site is the one selected.
            ASSERT_EQ(panel->site_list()->selectedItems().size(), 1);
            EXPECT_EQ(panel->site_list()->selectedItems()[0]->data(Qt::UserRole).toString(),
                      QString::fromStdString(expected.back()));
        }
    }
    // Three additions and four refusals, in the order of the steps. Cancelling and entering a
    // known site log nothing. The missing scheme and the wildcard share the reason not_an_address,
    // just as they share one dialog text.
    EXPECT_EQ(capture.messages("quorvel.gui.tab_config"),
              (std::vector<std::string>{
                  "config_gui.allowed_origin_added origin=https://b.example",
                  "config_gui.allowed_origin_added origin=https://docs.example",
                  "config_gui.allowed_origin_added origin=http://localhost:8080",
                  "config_gui.allowed_origin_refused reason=insecure_http",
                  "config_gui.allowed_origin_refused reason=unsupported_scheme",
                  "config_gui.allowed_origin_refused reason=not_an_address",
                  "config_gui.allowed_origin_refused reason=not_an_address",
              }));
}

TEST_F(SitesPanelTest, RemoveTakesTheSelectedSiteOffTheListAndTheFile) {
    cfg.server.allowed_origins = merge_allowed_origins({"https://a.example", "https://b.example"});
    auto panel = make_panel();
    select(*panel, "https://a.example");
    EXPECT_TRUE(panel->remove_button()->isEnabled());
    panel->remove_button()->click();
    const std::vector<std::string> expected = with_companion({"https://b.example"});
    EXPECT_EQ(cfg.server.allowed_origins.list(), expected);
    EXPECT_EQ(shown_origins(*panel), expected);
    EXPECT_EQ(saved_origins(), expected);
    // Removal asks for no confirmation and reports nothing on success.
    EXPECT_TRUE(dialogs.shown().empty());
    EXPECT_FALSE(panel->remove_button()->isEnabled()) << "the selection went with the site";
    EXPECT_EQ(
        capture.messages("quorvel.gui.tab_config"),
        std::vector<std::string>{"config_gui.allowed_origin_removed origin=https://a.example"});
}

TEST_F(SitesPanelTest, TheCompanionExtensionCannotBeRemoved) {
    auto panel = make_panel();
    const std::vector<std::string> before = cfg.server.allowed_origins.list();
    // It cannot be selected, so Remove stays off.
    panel->site_list()->setCurrentRow(0);
    // The row was made current, yet it is not selected: Qt keeps the two apart, and an item
    // without ItemIsSelectable can be the first without being the second.
    EXPECT_TRUE(panel->site_list()->selectedItems().isEmpty());
    EXPECT_FALSE(panel->remove_button()->isEnabled());
    // Called directly because click() does nothing on a disabled button. With no selection it must
    // return quietly; the later count of exactly one dialog covers this call too.
    panel->remove_site();
    EXPECT_EQ(cfg.server.allowed_origins.list(), before);

    // Even if it were selected, Remove would only say why not.
    QListWidgetItem* fixed = panel->site_list()->item(0);
    // Adds the missing flag by hand to reach the second barrier, the check inside remove_site()
    // itself.
    fixed->setFlags(fixed->flags() | Qt::ItemIsSelectable);
    panel->site_list()->setCurrentItem(fixed);
    ASSERT_EQ(panel->site_list()->selectedItems().size(), 1);
    EXPECT_FALSE(panel->remove_button()->isEnabled());
    panel->remove_site();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].kind, DialogKind::Information);
    EXPECT_EQ(dialogs.shown()[0].text,
              QStringLiteral("A extensão do quorvel é sempre permitida e não pode ser removida."));
    EXPECT_EQ(cfg.server.allowed_origins.list(), before);
    // Neither attempt may trigger a save, and the fixture started without a file.
    EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(SitesPanelTest, AListThatCannotBeSavedIsNotPutInUse) {
    auto panel = make_panel();
    const std::vector<std::string> before = cfg.server.allowed_origins.list();
    // A file where the configuration folder should be (config_path() would fail from now on).
#if defined(_WIN32)
    const fs::path folder = fs::path(std::getenv("APPDATA")) / "quorvel";
#else
    // Worked out by hand because the path is still needed for the clean-up at the end, when
    // config_path() can no longer be asked.
    const fs::path folder = fs::path(std::getenv("HOME")) / ".config" / "quorvel";
#endif
    // Must come before remove_all: if the two paths differ, the test stops here instead of
    // deleting a folder the program does not use.
    ASSERT_EQ(config_path().parent_path(), folder);
    fs::remove_all(folder);
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // the panel tries to save.
    std::ofstream(folder) << "not a folder";

    dialogs.answer_input(QStringLiteral("https://novo.example"));
    panel->add_button()->click();
    select(*panel, "https://a.example");
    panel->remove_button()->click();

    const auto errors = dialogs.shown_of(DialogKind::Error);
    // One error for the addition and one for the removal.
    ASSERT_EQ(errors.size(), 2u);
    for (const ShownDialog& error : errors) {
        EXPECT_TRUE(error.text.startsWith(
            QStringLiteral("Não foi possível salvar os sites permitidos:\n")));
        EXPECT_TRUE(error.text.endsWith(QStringLiteral("\n\nA lista não foi alterada.")));
    }
    // Both memory and screen must still hold the old list, so a failed save may not leave a change
    // that would vanish at the next start.
    EXPECT_EQ(cfg.server.allowed_origins.list(), before);
    EXPECT_EQ(shown_origins(*panel), before);
    // Frees the path again; the fixture's constructor calls config_path() for the next test, and
    // that fails while a file stands in the folder's place.
    fs::remove(folder);
}

TEST_F(SitesPanelTest, SavingTheSitesKeepsTheCertificateAsItIs) {
    const auto active = std::make_shared<TestSigner>();
    cfg.set_active_signer(active);
    cfg.cert.set_kind(CertificateKind::pkcs12_file);
    cfg.cert.pfx_path = "/certs/meu.pfx";
    signers.remember_file_password(SharedSecret("em-memoria"));
    auto panel = make_panel();
    dialogs.answer_input(QStringLiteral("https://novo.example"));
    panel->add_button()->click();
    // Compares shared_ptr values, so it must be the very same signer object, not an equal one
    // loaded afresh.
    EXPECT_EQ(cfg.active_signer(), active) << "the certificate is not opened again";
    EXPECT_EQ(signers.secrets().file_password.str(), "em-memoria");

    // Reads the raw text instead of using load_settings(), because the point is also what must not
    // be in it: the password held in memory. The certificate path has to be written along with the
    // new site, as both live in the same file.
    std::ifstream in(config_path());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("pfx_path = \"/certs/meu.pfx\""), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("em-memoria"), std::string::npos);
    EXPECT_NE(text.str().find("\"https://novo.example\""), std::string::npos) << text.str();
}

TEST_F(SitesPanelTest, TheRunningServiceFollowsTheListAtOnce) {
    // Server and panel are given the same cfg, which is how a click in the panel reaches requests
    // without a restart.
    RunningServer server(cfg);
    const auto health_from = [&](const std::string& origin) {
        // Each call is a separate request, so it is judged by the list as it stands at that
        // moment. HTTP/1.0 needs no Host header, and the empty line ends the request.
        return http_exchange(server.port(),
                             "GET /health HTTP/1.0\r\nOrigin: " + origin + "\r\n\r\n");
    };
    // Shows that the site is refused beforehand, so the later 200 can only come from the addition.
    EXPECT_EQ(health_from("https://novo.example").status, 403);

    auto panel = make_panel();
    dialogs.answer_input(QStringLiteral("https://novo.example/assinar?doc=1"));
    panel->add_button()->click();
    const HttpResponse allowed = health_from("https://novo.example");
    EXPECT_EQ(allowed.status, 200);
    // The header names the bare origin, although the address entered had a path and a query.
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "https://novo.example");

    select(*panel, "https://novo.example");
    panel->remove_button()->click();
    const HttpResponse refused = health_from("https://novo.example");
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(refused.header("Access-Control-Allow-Origin").has_value());
    EXPECT_EQ(health_from("https://a.example").status, 200) << "the other sites stay";
    EXPECT_EQ(server.failure(), nullptr);
}

// Uses its own suite name because GoogleTest does not allow TEST and TEST_F in one suite. It
// therefore runs without the fixture and builds its own state, declared so that the tab is
// destroyed first.
TEST(SitesPanelInTab, TheConfigurationTabShowsThePanelBelowTheSaveButton) {
    AgentState cfg;
    SignerService signers{cfg};
    ScriptedDialogs dialogs;
    ConfigTab tab(nullptr, signers, dialogs);
    tab.resize(520, 900);
    // isVisible() is true only when the widget's ancestors are shown as well, so the tab must be
    // shown before the check.
    tab.show();
    ASSERT_NE(tab.sites_panel(), nullptr);
    EXPECT_TRUE(tab.sites_panel()->isVisible());
    // Both corners are converted to the tab's coordinates, since each widget's own position is
    // relative to its parent and the parents may differ. In Qt, y grows downwards, so the larger
    // value is the lower widget.
    const QPoint panel_top = tab.sites_panel()->mapTo(&tab, QPoint(0, 0));
    const QPoint save_top = tab.save_button()->mapTo(&tab, QPoint(0, 0));
    EXPECT_GT(panel_top.y(), save_top.y());
}

}  // namespace
}  // namespace quorvel::test
