/*
 * Checks the texts and colours of the status tab against an agent state that the tests change
 * directly. The tab works on cfg and on a clock that returns the fixture's now, so a test can
 * alter either after building the tab and call refresh() to make the labels follow. Building the
 * tab already fills the labels once, and while the event loop runs it also refreshes by itself.
 * The last signature comes from the statistics unless a history is set; then the newest history
 * entry is shown, while the request count still comes from the statistics. Texts are compared
 * whole, with the caption and its blanks.
 */
#include "gui/tab_status.hpp"

#include "core/time_text.hpp"
#include "gui_test_support.hpp"
#include "state/agent_state.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPalette>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel::test {
namespace {

using std::chrono::sys_days;
using namespace std::chrono;

class StatusTabTest : public ::testing::Test {
protected:
    // The tab reads whether the service really listens; most cases want it listening.
    StatusTabTest() { cfg.service_status.set_listening(65432); }

    // The clock reads now through this on every call, so a later change to now moves the uptime.
    // The fixture must therefore outlive the tab. The tab has no parent, which leaves the
    // unique_ptr as its only owner.
    std::unique_ptr<StatusTab> make_tab() {
        return std::make_unique<StatusTab>(nullptr, cfg, [this] { return now; });
    }

    static std::shared_ptr<TestSigner> signer(const std::string& cn, bool expired) {
        CertOptions options = CertOptions::with_cn(cn);
        // Both offsets are negative, with the start before the end, so the validity period is
        // already over when the certificate is issued.
        if (expired) {
            options.not_before_offset = -7200;
            options.not_after_offset = -60;
        } else {
            // A fixed date gives the expiry label a text that can be compared. At 11:00 UTC the
            // day is still 2099-01-15 in every zone from UTC-11:00 to UTC+12:59.
            options.not_after_at = sys_days{2099y / 1 / 15} + 11h;
        }
        return std::make_shared<TestSigner>(
            std::move(TestPki::shared().issue(KeyType::P256, options).cert));
    }

    // A label whose colour the refresh never sets keeps the inherited palette.
    static bool has_default_colour(const QLabel* label) {
        return !label->testAttribute(Qt::WA_SetPalette);
    }

    AgentState cfg;
    // The fraction matters: cutting both times to whole seconds before subtracting would turn 0.99
    // elapsed seconds into 1000001 - 1000000 = 1, where the uptime test expects 0.
    double now = 1'000'000.25;
};

TEST_F(StatusTabTest, FirstRefreshShowsTheServerAndEmptyGroupsWithTheirSpacingAndColours) {
    auto tab = make_tab();
    EXPECT_EQ(tab->address_label()->text(), QStringLiteral("Endereço:    http://127.0.0.1:65432"));
    EXPECT_EQ(tab->server_status_label()->text(), QStringLiteral("Status:      ● Ativo"));
    EXPECT_TRUE(has_tone(tab->server_status_label(), TextTone::ok));
    EXPECT_EQ(tab->uptime_label()->text(), QStringLiteral("Uptime:      00:00:00"));
    EXPECT_EQ(tab->requests_label()->text(), QStringLiteral("Requisições: 0"));
    EXPECT_EQ(tab->origin_label()->text(), QStringLiteral("Origem:      —"));
    EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:     —"));
    EXPECT_EQ(tab->expiry_label()->text(), QStringLiteral("Expiração:   —"));
    EXPECT_EQ(tab->cert_status_label()->text(), QStringLiteral("Status:      Sem certificado"));
    EXPECT_TRUE(has_tone(tab->cert_status_label(), TextTone::muted));
    // While there is no signature, the captions of this group take 12 characters, one blank fewer
    // than with a value: "Documento:" and two blanks here, three blanks once a document is shown.
    EXPECT_EQ(tab->document_label()->text(), QStringLiteral("Documento:  —"));
    EXPECT_EQ(tab->time_label()->text(), QStringLiteral("Horário:    —"));
    EXPECT_EQ(tab->result_label()->text(), QStringLiteral("Resultado:  —"));
    EXPECT_TRUE(has_colour(tab->result_label(), "black"));
    // The two status labels and the result are left out, because the refresh gives those three a
    // colour of their own.
    for (const QLabel* label :
         {tab->address_label(), tab->uptime_label(), tab->requests_label(), tab->origin_label(),
          tab->holder_label(), tab->expiry_label(), tab->document_label(), tab->time_label()}) {
        EXPECT_TRUE(has_default_colour(label)) << label->text().toStdString();
    }
}

TEST_F(StatusTabTest, ServerStatusFollowsTheListeningSocket) {
    struct Case {
        const char* what;
        std::function<void(ServiceStatus&)> set;
        QString status;
        TextTone tone;
    };
    // The state starts as "Iniciando" until something is reported. A reason for stopping is added
    // in brackets, and an empty reason leaves the brackets out as well.
    const Case cases[] = {
        {"not bound yet", [](ServiceStatus&) {}, QStringLiteral("Status:      ● Iniciando"),
         TextTone::warning},
        {"listening", [](ServiceStatus& s) { s.set_listening(65432); },
         QStringLiteral("Status:      ● Ativo"), TextTone::ok},
        {"port taken",
         [](ServiceStatus& s) { s.set_stopped("porta 65432 em uso por outro programa"); },
         QStringLiteral("Status:      ● Parado (porta 65432 em uso por outro programa)"),
         TextTone::error},
        {"stopped without a reason", [](ServiceStatus& s) { s.set_stopped(""); },
         QStringLiteral("Status:      ● Parado"), TextTone::error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture has already marked cfg as listening, so the case that is not bound yet needs
        // a state nobody has touched.
        AgentState fresh;
        c.set(fresh.service_status);
        StatusTab tab(nullptr, fresh, [this] { return now; });
        EXPECT_EQ(tab.server_status_label()->text(), c.status);
        EXPECT_TRUE(has_tone(tab.server_status_label(), c.tone));
    }

    // The port is taken after the tab was built: the next refresh says so.
    auto tab = make_tab();
    EXPECT_EQ(tab->server_status_label()->text(), QStringLiteral("Status:      ● Ativo"));
    cfg.service_status.set_stopped("porta 65432 em uso por outro programa");
    tab->refresh();
    EXPECT_EQ(tab->server_status_label()->text(),
              QStringLiteral("Status:      ● Parado (porta 65432 em uso por outro programa)"));
    EXPECT_TRUE(has_tone(tab->server_status_label(), TextTone::error));
}

TEST_F(StatusTabTest, NamesFromPagesAreShownAsTypedNeverAsMarkup) {
    auto tab = make_tab();
    // U+202E reverses the display of what follows it, so "fdp.exe" would be read as "exe.pdf". The
    // expected text below has the tags intact and only this character removed.
    cfg.stats.record_sign("<b>x</b><img src=file:///etc/hosts>\u202Efdp.exe", "16/12/2026 10:20:30",
                          true);
    tab->refresh();
    // Goes through all labels of the tab, so a label added later without the plain text format
    // fails here too.
    for (QLabel* label : tab->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    EXPECT_EQ(tab->document_label()->text(),
              QStringLiteral("Documento:   <b>x</b><img src=file:///etc/hosts>fdp.exe"));

    // The name has 204 characters and must come out with exactly 120, the ellipsis included.
    std::string long_name(200, 'n');
    long_name += ".pdf";
    cfg.stats.record_sign(long_name, "16/12/2026 10:20:31", true);
    tab->refresh();
    // Drops the caption: the 10 characters of "Documento:" and its three blanks.
    const QString shown = tab->document_label()->text().mid(13);
    EXPECT_EQ(shown.size(), 120);
    // The place of the cut is left open, but the extension has to survive it, so that the kind of
    // file can still be seen.
    EXPECT_TRUE(shown.endsWith(QStringLiteral("….pdf")) || shown.endsWith(QStringLiteral(".pdf")));
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
}

TEST_F(StatusTabTest, ServerStatusDependsOnTheConfiguredHostWhileListening) {
    struct Case {
        std::string host;
        int port;
        QString address, status;
        TextTone tone;
    };
    const Case cases[] = {
        {"127.0.0.1", 65432, QStringLiteral("Endereço:    http://127.0.0.1:65432"),
         QStringLiteral("Status:      ● Ativo"), TextTone::ok},
        {"localhost", 8080, QStringLiteral("Endereço:    http://localhost:8080"),
         QStringLiteral("Status:      ● Desconhecido"), TextTone::warning},
        {"::1", 1, QStringLiteral("Endereço:    http://::1:1"),
         QStringLiteral("Status:      ● Desconhecido"), TextTone::warning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        cfg.server.host = c.host;
        cfg.server.port = c.port;
        // Built after the settings are changed, so its first refresh already shows this host and
        // port and no further call is needed.
        auto tab = make_tab();
        EXPECT_EQ(tab->address_label()->text(), c.address);
        EXPECT_EQ(tab->server_status_label()->text(), c.status);
        EXPECT_TRUE(has_tone(tab->server_status_label(), c.tone));
    }
}

TEST_F(StatusTabTest, UptimeCountsWholeSecondsSinceTheTabWasBuilt) {
    auto tab = make_tab();
    struct Case {
        double elapsed;
        QString shown;
    };
    // Fractions are cut and not rounded: 59.5 still shows 59 seconds. 3661.7 is one hour, one
    // minute and one second. The hours do not wrap at a day and may take three digits, as 360000
    // seconds are 100 hours.
    const Case cases[] = {{0.99, QStringLiteral("00:00:00")},
                          {59.5, QStringLiteral("00:00:59")},
                          {3661.7, QStringLiteral("01:01:01")},
                          {86399, QStringLiteral("23:59:59")},
                          {360000, QStringLiteral("100:00:00")}};
    // Kept because the loop overwrites now; each elapsed time counts from the moment the tab was
    // built and not from the previous case.
    const double start = now;
    for (const Case& c : cases) {
        now = start + c.elapsed;
        tab->refresh();
        EXPECT_EQ(tab->uptime_label()->text(), QStringLiteral("Uptime:      ") + c.shown);
    }
}

TEST_F(StatusTabTest, CertificateGroupShowsOriginHolderExpiryAndState) {
    struct Case {
        std::string type, pfx_path, driver;
        bool expired;
        QString origin, status;
        TextTone tone;
    };
    // For A1 the origin is the file name without its folder, or "(em memória)" when no path is
    // set. For A3 it is the driver's file name, even when a PFX path is set too, and the bare
    // "Token A3" without a driver.
    const Case cases[] = {
        {"a1", "/home/u/certs/meu.pfx", "", false, QStringLiteral("Origem:      meu.pfx"),
         QStringLiteral("Status:      ✅ Válido"), TextTone::ok},
        {"a1", "", "", false, QStringLiteral("Origem:      (em memória)"),
         QStringLiteral("Status:      ✅ Válido"), TextTone::ok},
        {"a3", "/x.pfx", "/usr/lib/libexample.so", false,
         QStringLiteral("Origem:      Token A3 (libexample.so)"),
         QStringLiteral("Status:      ✅ Válido"), TextTone::ok},
        {"a3", "", "", true, QStringLiteral("Origem:      Token A3"),
         QStringLiteral("Status:      ❌ Expirado"), TextTone::error},
    };
    auto tab = make_tab();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin.toStdString());
        cfg.cert.set_type_text(c.type);
        cfg.cert.pfx_path = c.pfx_path;
        cfg.cert.pkcs11_driver = c.driver;
        // The same tab is used for all cases, so each refresh must also replace what the previous
        // certificate left in the labels.
        cfg.set_active_signer(signer("José Conceição", c.expired));
        tab->refresh();
        EXPECT_EQ(tab->origin_label()->text(), c.origin);
        EXPECT_EQ(tab->holder_label()->text(), QStringLiteral("Titular:     José Conceição"));
        // The expired certificate ends relative to the moment of the run, so its date has no fixed
        // text to compare with.
        if (!c.expired) {
            EXPECT_EQ(tab->expiry_label()->text(), QStringLiteral("Expiração:   2099-01-15"));
        }
        EXPECT_EQ(tab->cert_status_label()->text(), c.status);
        EXPECT_TRUE(has_tone(tab->cert_status_label(), c.tone));
    }

    // The settings still name an A3 certificate from the last case. The group must empty all the
    // same, because it depends on the active signer.
    cfg.set_active_signer(nullptr);
    tab->refresh();
    EXPECT_EQ(tab->origin_label()->text(), QStringLiteral("Origem:      —"));
    EXPECT_EQ(tab->cert_status_label()->text(), QStringLiteral("Status:      Sem certificado"));
    EXPECT_TRUE(has_tone(tab->cert_status_label(), TextTone::muted));
}

TEST_F(StatusTabTest, LastSignatureGroupFollowsTheStatistics) {
    auto tab = make_tab();
    cfg.stats.record_sign("contrato.pdf", "16/12/2026 10:20:30", true);
    tab->refresh();
    EXPECT_EQ(tab->requests_label()->text(), QStringLiteral("Requisições: 1"));
    EXPECT_EQ(tab->document_label()->text(), QStringLiteral("Documento:   contrato.pdf"));
    EXPECT_EQ(tab->time_label()->text(), QStringLiteral("Horário:     16/12/2026 10:20:30"));
    EXPECT_EQ(tab->result_label()->text(), QStringLiteral("Resultado:   ✅ Sucesso"));
    EXPECT_TRUE(has_tone(tab->result_label(), TextTone::ok));

    // A dash recorded as the document is a value like any other, so it gets three blanks, unlike
    // the two of the empty group. A failed signature also raises the request count.
    cfg.stats.record_sign("—", "16/12/2026 10:21:00", false);
    tab->refresh();
    EXPECT_EQ(tab->requests_label()->text(), QStringLiteral("Requisições: 2"));
    EXPECT_EQ(tab->document_label()->text(), QStringLiteral("Documento:   —"));
    EXPECT_EQ(tab->result_label()->text(), QStringLiteral("Resultado:   ❌ Falha"));
    EXPECT_TRUE(has_tone(tab->result_label(), TextTone::error));
}

TEST_F(StatusTabTest, TheTimeSaysWhichClockItShows) {
    auto tab = make_tab();
    // The note about the zone is part of the recorded time and must reach the label unchanged; the
    // tool tip explains it.
    cfg.stats.record_sign("contrato.pdf", "16/12/2026 10:20:30 (hora local, UTC-03:00)", true);
    tab->refresh();
    EXPECT_EQ(tab->time_label()->text(),
              QStringLiteral("Horário:     16/12/2026 10:20:30 (hora local, UTC-03:00)"));
    EXPECT_TRUE(tab->time_label()->toolTip().contains(QStringLiteral("Hora local")));
}

TEST_F(StatusTabTest, ValuesStartInOneColumn) {
    // Both a signer and a signature are needed: the caption of an empty last signature group has
    // only 12 characters, and the comparison below cuts at 13.
    cfg.set_active_signer(signer("Ana", false));
    cfg.stats.record_sign("a.pdf", "16/12/2026 10:20:30 (hora local, UTC-03:00)", true);
    auto tab = make_tab();
    // Every caption and its blanks take 13 characters; the value starts at the same x in every
    // line only when all of them have the same width.
    std::optional<int> first;
    for (const QLabel* label : {tab->address_label(), tab->server_status_label(),
                                tab->uptime_label(), tab->requests_label(), tab->origin_label(),
                                tab->holder_label(), tab->expiry_label(), tab->cert_status_label(),
                                tab->document_label(), tab->time_label(), tab->result_label()}) {
        SCOPED_TRACE(label->text().toStdString());
        // Makes sure that a value follows the caption, so that the 13 characters measured are the
        // caption and its blanks alone.
        ASSERT_GT(label->text().size(), 13);
        // Equal character counts do not give equal widths in a proportional font, so the drawn
        // width is what has to be compared.
        const int x = label->fontMetrics().horizontalAdvance(label->text().left(13));
        if (!first) {
            // The first label sets the measure; the others are held against it.
            first = x;
        }
        EXPECT_EQ(x, *first);
    }
}

// WCAG asks for a ratio of at least 4.5 to 1 for text of normal size, which is the limit used
// throughout.
TEST_F(StatusTabTest, ColouredTextsReachTheContrastRatioOnTheWindow) {
    auto tab = make_tab();
    // Read from a label's own palette, so the comparison uses the background of the desktop theme
    // the test runs under.
    const QColor window = tab->cert_status_label()->palette().color(QPalette::Window);
    // The tab's own labels, in each colour they can take.
    cfg.server.host = "localhost";
    // A listening service with the host "localhost" gives the warning tone, and the missing signer
    // the muted one.
    tab->refresh();
    EXPECT_GE(contrast_ratio(text_colour(tab->server_status_label()), window), 4.5) << "warning";
    EXPECT_GE(contrast_ratio(text_colour(tab->cert_status_label()), window), 4.5) << "muted";
    // The second round brings the other two tones: the host returns to the one shown as active,
    // while the expired certificate and the failed signature both give the error tone.
    cfg.server.host = "127.0.0.1";
    cfg.set_active_signer(signer("Ana", true));
    cfg.stats.record_sign("a.pdf", "16/12/2026 10:20:30 (hora local, UTC-03:00)", false);
    tab->refresh();
    EXPECT_GE(contrast_ratio(text_colour(tab->server_status_label()), window), 4.5) << "ok";
    EXPECT_GE(contrast_ratio(text_colour(tab->cert_status_label()), window), 4.5) << "error";
    EXPECT_GE(contrast_ratio(text_colour(tab->result_label()), window), 4.5) << "error";

    // Each tone on the window colours of light and dark desktop themes.
    const char* const windows[] = {"#ffffff", "#efefef", "#f0f0f0", "#d6d6d6",
                                   "#000000", "#1e1e1e", "#353535", "#4a4a4a"};
    for (const char* background : windows) {
        for (const TextTone tone :
             {TextTone::ok, TextTone::error, TextTone::warning, TextTone::muted}) {
            // The background is passed in, so the colour chosen for a tone may differ from one
            // theme to another.
            const QColor back(QLatin1String{background});
            EXPECT_GE(contrast_ratio(readable_colour(tone, back), back), 4.5)
                << background << " tone " << static_cast<int>(tone);
        }
    }
    // The ratio itself, against known values.
    EXPECT_DOUBLE_EQ(contrast_ratio(Qt::black, Qt::white), 21.0);
    EXPECT_DOUBLE_EQ(contrast_ratio(Qt::white, Qt::white), 1.0);
    // Gray has a relative luminance of about 0.216, so 1.05 / 0.266 gives 3.95. Both this and
    // orange stay below 4.5, so neither plain colour would do for text on white.
    EXPECT_NEAR(contrast_ratio(QColor(QLatin1String("gray")), Qt::white), 3.95, 0.01);
    EXPECT_NEAR(contrast_ratio(QColor(QLatin1String("orange")), Qt::white), 1.97, 0.01);
}

TEST_F(StatusTabTest, RefreshesByItselfWhileTheEventLoopRuns) {
    auto tab = make_tab();
    cfg.stats.record_sign("depois.pdf", "16/12/2026 10:20:30", true);
    // Recording a signature does not touch the labels. refresh() is not called on purpose, so the
    // change awaited below can only come from the tab itself.
    EXPECT_EQ(tab->requests_label()->text(), QStringLiteral("Requisições: 0"));
    // Ends as soon as the label changes; the ten seconds are only the limit after which the test
    // fails.
    EXPECT_TRUE(wait_until(
        [&] { return tab->requests_label()->text() == QStringLiteral("Requisições: 1"); },
        std::chrono::seconds(10)));
}

TEST_F(StatusTabTest, WithAHistoryTheLastSignatureIsItsNewestEntry) {
    TempDir dir;
    auto history = std::make_shared<SignatureHistory>(dir / "historico.jsonl");
    cfg.set_history(history);
    // The statistics of this run still count, but what is shown comes from the history.
    cfg.stats.record_sign("da-estatistica.pdf", "16/12/2026 10:20:30", true);
    auto tab = make_tab();
    // isHidden() and not isVisible(): the tab is never shown, so isVisible() would be false for
    // any of its labels, whether hidden on purpose or not.
    EXPECT_FALSE(tab->site_label()->isHidden());
    EXPECT_EQ(tab->requests_label()->text(), QStringLiteral("Requisições: 1"));
    EXPECT_EQ(tab->site_label()->text(), QStringLiteral("Site:       —"));
    // The history is still empty, so the group stays empty too; it does not fall back to the
    // document recorded in the statistics.
    EXPECT_EQ(tab->document_label()->text(), QStringLiteral("Documento:  —"));
    EXPECT_TRUE(tab->history_failure_label()->isHidden());

    struct Case {
        HistoryOutcome outcome;
        std::optional<std::string> origin;
        const char* error_code;
        QString site;
        QString result;
        TextTone tone;
    };
    // Only the failed outcome adds its error code in brackets. Declined, timed out and abandoned
    // requests differ in text but share the warning tone. An entry without an origin is shown as
    // "Arquivo local".
    const Case cases[] = {
        {HistoryOutcome::signed_ok, "https://app.example", "",
         QStringLiteral("https://app.example"), QStringLiteral("✅ Assinado"), TextTone::ok},
        {HistoryOutcome::declined, "https://app.example", "", QStringLiteral("https://app.example"),
         QStringLiteral("⛔ Recusado"), TextTone::warning},
        {HistoryOutcome::timed_out, "https://app.example", "",
         QStringLiteral("https://app.example"), QStringLiteral("⛔ Sem resposta"),
         TextTone::warning},
        {HistoryOutcome::abandoned, "https://app.example", "",
         QStringLiteral("https://app.example"), QStringLiteral("⛔ Abandonado"), TextTone::warning},
        {HistoryOutcome::failed, std::nullopt, "SIGN_FAILED", QStringLiteral("Arquivo local"),
         QStringLiteral("❌ Falhou (SIGN_FAILED)"), TextTone::error},
    };
    // Numbers both the minute and the document name of an entry.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(history_outcome_code(c.outcome)));
        HistoryEntry entry;
        // Uses n before the document line raises it, so the first entry gets minute 0 and
        // "contrato-0.pdf". Each entry is one minute later than the last, which makes it the
        // newest by time as well as by position.
        entry.time = sys_days{2026y / 12 / 16} + 13h + 20min + 30s + minutes(n);
        entry.origin = c.origin;
        entry.document = "contrato-" + std::to_string(n++) + ".pdf";
        entry.sha256 = std::string(64, 'a');
        entry.outcome = c.outcome;
        entry.error_code = c.error_code;
        ASSERT_TRUE(history->append(entry));
        tab->refresh();
        EXPECT_EQ(tab->site_label()->text(), QStringLiteral("Site:        ") + c.site);
        EXPECT_EQ(tab->document_label()->text(),
                  QStringLiteral("Documento:   ") + QString::fromStdString(entry.document));
        // The entry holds a UTC time and the label shows local time. The expected text goes
        // through stats_local_text, so the check holds in whatever zone the machine is set to.
        EXPECT_EQ(tab->time_label()->text(),
                  QStringLiteral("Horário:     ") + QString::fromStdString(stats_local_text(
                                                        system_clock::time_point(entry.time))));
        EXPECT_EQ(tab->result_label()->text(), QStringLiteral("Resultado:   ") + c.result);
        EXPECT_TRUE(has_tone(tab->result_label(), c.tone));
    }
    // Five entries were appended to the history and the count has not moved, since only
    // record_sign raises it.
    EXPECT_EQ(tab->requests_label()->text(), QStringLiteral("Requisições: 1"));
}

TEST_F(StatusTabTest, AHistoryThatCannotBeWrittenIsShownWithItsReason) {
    TempDir dir;
    // A folder that is a regular file: no one can write beneath it, root included.
    write_file(dir / "arquivo", as_bytes("x"));
    auto history = std::make_shared<SignatureHistory>(dir / "arquivo" / "historico.jsonl");
    cfg.set_history(history);
    auto tab = make_tab();
    HistoryEntry entry;
    entry.time = sys_days{2026y / 12 / 16} + 13h;
    entry.document = "contrato.pdf";
    entry.outcome = HistoryOutcome::signed_ok;
    // The failure is reported by the return value, and its reason is kept in last_failure() for
    // the tab to pick up at its next refresh.
    ASSERT_FALSE(history->append(entry));
    const std::optional<std::string> failure = history->last_failure();
    // The optional is dereferenced below, so the test has to stop here when it is empty.
    ASSERT_TRUE(failure.has_value());
    tab->refresh();
    EXPECT_FALSE(tab->history_failure_label()->isHidden());
    EXPECT_EQ(tab->history_failure_label()->text(),
              QStringLiteral("⚠ ") + QString::fromStdString(*failure));
    EXPECT_TRUE(has_tone(tab->history_failure_label(), TextTone::error));
    EXPECT_EQ(tab->history_failure_label()->textFormat(), Qt::PlainText);

    // Without a history nothing of it is shown, and the statistics speak again.
    cfg.set_history(nullptr);
    cfg.stats.record_sign("contrato.pdf", "16/12/2026 10:20:30", true);
    tab->refresh();
    EXPECT_TRUE(tab->history_failure_label()->isHidden());
    EXPECT_TRUE(tab->site_label()->isHidden());
    // The wording shows the source: "Sucesso" belongs to the statistics, while a history entry
    // would read "Assinado".
    EXPECT_EQ(tab->result_label()->text(), QStringLiteral("Resultado:   ✅ Sucesso"));
}

}  // namespace
}  // namespace quorvel::test
