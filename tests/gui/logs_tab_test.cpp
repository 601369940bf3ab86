#include "gui/tab_logs.hpp"

#include "core/logging.hpp"
#include "gui_test_support.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LineLook {
    QColor colour;
    QString mark;
};

// Colour and mark of the first text fragment of every line that contains `needle`.
std::vector<LineLook> looks_of(const QPlainTextEdit* text, const QString& needle) {
    std::vector<LineLook> out;
    for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
        if (!block.text().contains(needle)) {
            continue;
        }
        const QTextCharFormat format = block.begin().fragment().charFormat();
        out.push_back(
            {format.foreground().color(), format.property(QTextFormat::UserProperty).toString()});
    }
    return out;
}

class LogsTabTest : public ::testing::Test {
protected:
    LogsTabTest() {
        logging::setup_logging("info");
        tab = std::make_unique<LogsTab>(nullptr, handlers, dialogs);
        tab->resize(500, 300);
        tab->show();
    }
    ~LogsTabTest() override { logging::set_level(spdlog::level::info); }

    bool shows(const QString& needle) const {
        return tab->text_area()->toPlainText().contains(needle);
    }
    bool wait_shown(const QString& needle) {
        return wait_until([&] { return shows(needle); }, 5s);
    }

    ScriptedDialogs dialogs;
    LogHandlerList handlers;
    std::unique_ptr<LogsTab> tab;
    std::shared_ptr<spdlog::logger> log = logging::get("quorvel.test.logs_tab");
};

TEST(GuiLogLineTest, TimeLevelPaddedToEightAndMessageWithoutLoggerName) {
    std::tm parts{};
    parts.tm_year = 2026 - 1900;
    parts.tm_mon = 11;
    parts.tm_mday = 16;
    parts.tm_hour = 14;
    parts.tm_min = 5;
    parts.tm_sec = 9;
    parts.tm_isdst = -1;
    const auto when = spdlog::log_clock::from_time_t(std::mktime(&parts)) + 750ms;
    struct Case {
        spdlog::level::level_enum level;
        std::string line;
    };
    const Case cases[] = {
        {spdlog::level::debug, "14:05:09  DEBUG     sign.request x=1\n"},
        {spdlog::level::info, "14:05:09  INFO      sign.request x=1\n"},
        {spdlog::level::warn, "14:05:09  WARNING   sign.request x=1\n"},
        {spdlog::level::err, "14:05:09  ERROR     sign.request x=1\n"},
        {spdlog::level::critical, "14:05:09  CRITICAL  sign.request x=1\n"},
    };
    for (const Case& c : cases) {
        const spdlog::details::log_msg msg(when, spdlog::source_loc{}, "quorvel.server.handler",
                                           c.level, "sign.request x=1");
        EXPECT_EQ(GuiLogHandler::format_line(msg), c.line);
    }
}

TEST(GuiLogLineTest, FontIsTheFirstInstalledFamilyOfTheList) {
    struct Case {
        QStringList installed;
        QString family;
        int points;
    };
    const Case cases[] = {
        {{"Menlo", "Courier New", "DejaVu Sans Mono"}, "Menlo", 10},
        {{"DejaVu Sans Mono", "Courier New"}, "Courier New", 9},
        {{"Noto Sans", "DejaVu Sans Mono"}, "DejaVu Sans Mono", 10},
        {{"Noto Sans"}, "Menlo", 10},
        {{}, "Menlo", 10},
    };
    for (const Case& c : cases) {
        const QFont font = choose_log_font(c.installed);
        EXPECT_EQ(font.family(), c.family);
        EXPECT_EQ(font.pointSize(), c.points);
    }
}

TEST_F(LogsTabTest, BuildingTheTabSetsInfoAndLinesFromAnyThreadAppearColouredByLevel) {
    logging::set_level(spdlog::level::debug);
    auto again = std::make_unique<LogsTab>(nullptr, handlers, dialogs);
    EXPECT_EQ(logging::current_level(), spdlog::level::info);
    EXPECT_EQ(again->level_selector()->currentText(), QStringLiteral("INFO"));
    EXPECT_EQ(handlers.size(), 2u);
    again.reset();

    std::thread worker([this] {
        log->debug("linha.debug");
        log->info("linha.info");
        log->warn("linha.warning");
        log->error("linha.error");
        log->critical("linha.critical");
    });
    worker.join();
    ASSERT_TRUE(wait_shown(QStringLiteral("linha.critical")));
    EXPECT_FALSE(shows(QStringLiteral("linha.debug")));

    struct Case {
        QString text;
        const char* colour;
        QString mark;
        QString level;
    };
    const Case cases[] = {
        {QStringLiteral("linha.info"), "black", QStringLiteral("info"), QStringLiteral("INFO    ")},
        {QStringLiteral("linha.warning"), "darkorange", QStringLiteral("warning"),
         QStringLiteral("WARNING ")},
        {QStringLiteral("linha.error"), "red", QStringLiteral("error"), QStringLiteral("ERROR   ")},
        {QStringLiteral("linha.critical"), "red", QStringLiteral("critical"),
         QStringLiteral("CRITICAL")},
    };
    for (const Case& c : cases) {
        const auto looks = looks_of(tab->text_area(), c.text);
        ASSERT_EQ(looks.size(), 1u) << c.text.toStdString();
        EXPECT_EQ(looks[0].colour, QColor(QLatin1String(c.colour))) << c.text.toStdString();
        EXPECT_EQ(looks[0].mark, c.mark);
        EXPECT_TRUE(shows(QStringLiteral("  ") + c.level + QStringLiteral("  ") + c.text +
                          QStringLiteral("\n")));
    }
    // Appends keep the posting order.
    const QString all = tab->text_area()->toPlainText();
    EXPECT_LT(all.indexOf(QStringLiteral("linha.info")),
              all.indexOf(QStringLiteral("linha.warning")));
    EXPECT_LT(all.indexOf(QStringLiteral("linha.error")),
              all.indexOf(QStringLiteral("linha.critical")));
}

TEST_F(LogsTabTest, FailureDetailsFollowTheMessageInTheSameColour) {
    try {
        throw std::runtime_error("a janela falhou");
    } catch (const std::exception& e) {
        log->warn(logging::with_trace("confirm.prompt_failed", e));
    }
    ASSERT_TRUE(wait_shown(QStringLiteral("a janela falhou")));
    EXPECT_TRUE(shows(
        QStringLiteral("WARNING   confirm.prompt_failed\nstd::runtime_error: a janela falhou\n")));
    const auto first = looks_of(tab->text_area(), QStringLiteral("confirm.prompt_failed"));
    const auto trace = looks_of(tab->text_area(), QStringLiteral("a janela falhou"));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(first[0].colour, QColor("darkorange"));
    EXPECT_EQ(trace[0].colour, QColor("darkorange"));
}

TEST_F(LogsTabTest, SelectedLevelGovernsTheViewAndTheConsole) {
    struct Case {
        QString selected;
        spdlog::level::level_enum level;
        bool debug_shown, info_shown;
    };
    const Case cases[] = {
        {QStringLiteral("DEBUG"), spdlog::level::debug, true, true},
        {QStringLiteral("WARNING"), spdlog::level::warn, false, false},
        {QStringLiteral("ERROR"), spdlog::level::err, false, false},
        {QStringLiteral("INFO"), spdlog::level::info, false, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected.toStdString());
        tab->level_selector()->setCurrentText(c.selected);
        EXPECT_EQ(logging::current_level(), c.level);
        const std::string debug_text = "nivel.debug." + std::to_string(round);
        const std::string info_text = "nivel.info." + std::to_string(round);
        const std::string marker = "nivel.fim." + std::to_string(round++);
        ::testing::internal::CaptureStderr();
        log->debug(debug_text);
        log->info(info_text);
        log->critical(marker);
        const std::string console = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(wait_shown(QString::fromStdString(marker)));
        EXPECT_EQ(shows(QString::fromStdString(debug_text)), c.debug_shown);
        EXPECT_EQ(shows(QString::fromStdString(info_text)), c.info_shown);
        EXPECT_EQ(console.find(debug_text) != std::string::npos, c.debug_shown);
        EXPECT_EQ(console.find(info_text) != std::string::npos, c.info_shown);
    }
    // Lines already shown stay when the level is raised.
    EXPECT_TRUE(shows(QStringLiteral("nivel.debug.0")));
}

TEST_F(LogsTabTest, NewLineFollowsOnlyAReaderWhoIsAtTheEnd) {
    for (int i = 0; i < 200; ++i) {
        log->info("linha.{}", i);
    }
    ASSERT_TRUE(wait_shown(QStringLiteral("linha.199")));
    QScrollBar* bar = tab->text_area()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 20);
    EXPECT_EQ(bar->value(), bar->maximum()) << "a reader at the end is taken along";

    // Scrolled up to read: the view stays on the same lines.
    bar->setValue(10);
    const QString first_seen = tab->text_area()->cursorForPosition(QPoint(0, 0)).block().text();
    log->info("linha.lida.depois");
    ASSERT_TRUE(wait_shown(QStringLiteral("linha.lida.depois")));
    EXPECT_EQ(bar->value(), 10);
    EXPECT_EQ(tab->text_area()->cursorForPosition(QPoint(0, 0)).block().text(), first_seen);

    // Back at the end: followed again.
    bar->setValue(bar->maximum());
    log->info("linha.final");
    ASSERT_TRUE(wait_shown(QStringLiteral("linha.final")));
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(LogsTabTest, NewLineKeepsTheUsersSelection) {
    for (int i = 0; i < 5; ++i) {
        log->info("selecao.{}", i);
    }
    ASSERT_TRUE(wait_shown(QStringLiteral("selecao.4")));
    QTextBlock chosen;
    for (QTextBlock block = tab->text_area()->document()->begin(); block.isValid();
         block = block.next()) {
        if (block.text().contains(QStringLiteral("selecao.2"))) {
            chosen = block;
        }
    }
    ASSERT_TRUE(chosen.isValid());
    QTextCursor selection(chosen);
    selection.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    tab->text_area()->setTextCursor(selection);
    const QString selected = tab->text_area()->textCursor().selectedText();
    ASSERT_TRUE(selected.endsWith(QStringLiteral("selecao.2")));

    log->info("selecao.nova");
    ASSERT_TRUE(wait_shown(QStringLiteral("selecao.nova")));
    EXPECT_TRUE(tab->text_area()->textCursor().hasSelection());
    EXPECT_EQ(tab->text_area()->textCursor().selectedText(), selected);
}

TEST_F(LogsTabTest, OnlyTheLatestFiveThousandLinesAreKeptAndExported) {
    const int total = MAX_LOG_LINES + 100;
    for (int i = 0; i < total; ++i) {
        log->info("limite.{}", i);
    }
    const QString last = QStringLiteral("limite.%1\n").arg(total - 1);
    ASSERT_TRUE(wait_until([&] { return shows(last); }, 60s));
    const QString text = tab->text_area()->toPlainText();
    EXPECT_EQ(text.count(QLatin1Char('\n')), MAX_LOG_LINES);
    EXPECT_TRUE(text.split(QLatin1Char('\n')).first().endsWith(QStringLiteral("limite.100")));
    EXPECT_FALSE(text.contains(QStringLiteral("limite.99\n")));

    TempDir dir;
    const auto path = dir / "recentes.log";
    dialogs.answer_path(DialogKind::SaveFile, QString::fromStdString(path.string()));
    tab->export_button()->click();
    const Bytes written = read_file(path);
    const std::string exported(written.begin(), written.end());
    EXPECT_EQ(exported, text.toStdString());
    EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), MAX_LOG_LINES);
}

TEST_F(LogsTabTest, AFloodWhileTheWindowIsBusyKeepsOnlyTheNewestLinesWaiting) {
    // No event is processed meanwhile, as when the window falls behind a flood of requests.
    const int total = MAX_LOG_LINES + 300;
    for (int i = 0; i < total; ++i) {
        log->info("enxurrada.{}", i);
    }
    const auto waiting = tab->handler()->take_pending();
    ASSERT_EQ(waiting.size(), static_cast<std::size_t>(MAX_LOG_LINES));
    EXPECT_TRUE(waiting.front().text.endsWith(QStringLiteral("enxurrada.300\n")));
    EXPECT_TRUE(waiting.back().text.endsWith(QStringLiteral("enxurrada.%1\n").arg(total - 1)));

    // Once taken, the next line is posted again and reaches the view.
    log->info("depois.da.enxurrada");
    EXPECT_TRUE(wait_shown(QStringLiteral("depois.da.enxurrada")));
}

TEST_F(LogsTabTest, ExportWritesTheViewAsUtf8AndClearEmptiesIt) {
    TempDir dir;
    log->info("exportar.ação");
    log->warn("exportar.segunda");
    ASSERT_TRUE(wait_shown(QStringLiteral("exportar.segunda")));

    dialogs.answer_path(DialogKind::SaveFile, std::nullopt);
    tab->export_button()->click();
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].text, QStringLiteral("Arquivo de log (*.log);;Texto (*.txt)"));
    EXPECT_EQ(dialogs.last_default_suffix, QStringLiteral("log"));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    const auto path = dir / "registo.log";
    dialogs.answer_path(DialogKind::SaveFile, QString::fromStdString(path.string()));
    tab->export_button()->click();
    const Bytes written = read_file(path);
    const std::string text(written.begin(), written.end());
    EXPECT_EQ(text, tab->text_area()->toPlainText().toStdString());
    EXPECT_NE(text.find("INFO      exportar.ação\n"), std::string::npos);
    EXPECT_NE(text.find("WARNING   exportar.segunda\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    tab->clear_button()->click();
    EXPECT_TRUE(tab->text_area()->toPlainText().isEmpty());
    dialogs.answer_path(DialogKind::SaveFile, QString::fromStdString(path.string()));
    tab->export_button()->click();
    EXPECT_TRUE(read_file(path).empty());
}

TEST_F(LogsTabTest, ExportToAnUnwritablePathTellsTheUserAndKeepsTheView) {
    log->info("fica.na.vista");
    ASSERT_TRUE(wait_shown(QStringLiteral("fica.na.vista")));
    TempDir dir;
    dialogs.answer_path(DialogKind::SaveFile, QString::fromStdString(dir.path().string()));
    tab->export_button()->click();
    ASSERT_EQ(dialogs.shown_of(DialogKind::Error).size(), 1u);
    EXPECT_TRUE(dialogs.shown_of(DialogKind::Error)[0].text.startsWith(
        QStringLiteral("Não foi possível exportar o log:\n")));
    EXPECT_TRUE(shows(QStringLiteral("fica.na.vista")));
}

TEST_F(LogsTabTest, LinesLoggedAfterTheTabIsGoneAreDropped) {
    std::weak_ptr<GuiLogHandler> handler = tab->handler();
    tab.reset();
    log->info("depois.do.fim");
    spin_events(50ms);
    EXPECT_FALSE(handler.expired()) << "the handler stays attached for the life of the program";
}

}  // namespace
}  // namespace quorvel::test
