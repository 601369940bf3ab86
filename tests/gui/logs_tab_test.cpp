/*
 * Checks how log calls turn into lines of the logs tab: their text, font and colour, the level
 * that lets them through, scrolling, selection, the limit on kept lines and the export. A log call
 * on any thread hands its line to the tab's handler, where it waits until the window's events are
 * processed and it reaches the view. Tests therefore log a last marker line and wait for that one;
 * since the order is kept, its arrival means the earlier lines have been dealt with, and a line
 * that is absent then was really held back. The logging level is shared by the whole program, so
 * the fixture puts it back to info.
 */
#include "gui/tab_logs.hpp"

#include "core/logging.hpp"
#include "gui_test_support.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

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

// Colour and mark of every line of the view that contains `needle`.
std::vector<LineLook> looks_of(const LogsTab& tab, const QString& needle) {
    // Returns one item per matching row, so a caller can also check by the size that a line
    // appeared exactly once.
    std::vector<LineLook> out;
    const QAbstractItemModel* model = tab.lines_view()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        if (!index.data(Qt::DisplayRole).toString().contains(needle)) {
            continue;
        }
        out.push_back({index.data(Qt::ForegroundRole).value<QBrush>().color(),
                       index.data(LogLines::MarkRole).toString()});
    }
    return out;
}

// The row of the view whose text contains `needle` (-1 when none does).
int row_of(const LogsTab& tab, const QString& needle) {
    // Searches from the top, so the oldest match wins when several lines contain the text.
    const QAbstractItemModel* model = tab.lines_view()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, 0).data(Qt::DisplayRole).toString().contains(needle)) {
            return row;
        }
    }
    return -1;
}

class LogsTabTest : public ::testing::Test {
protected:
    LogsTabTest() {
        logging::setup_logging("info");
        tab = std::make_unique<LogsTab>(nullptr, handlers, dialogs);
        // A small fixed size makes 200 lines overflow the height and a 400-character line overflow
        // the width in the tests below.
        tab->resize(500, 300);
        tab->show();
    }
    // The selector changes the level for the whole program; without this a test that ends at
    // another level would affect the next one.
    ~LogsTabTest() override { logging::set_level(spdlog::level::info); }

    // Looks at the text the tab keeps, whether or not the line is scrolled into sight.
    bool shows(const QString& needle) const { return tab->lines().text().contains(needle); }
    bool wait_shown(const QString& needle) {
        return wait_until([&] { return shows(needle); }, 5s);
    }

    ScriptedDialogs dialogs;
    LogHandlerList handlers;
    // Declared after dialogs and handlers, which it is given on construction, so it is destroyed
    // before them.
    std::unique_ptr<LogsTab> tab;
    // Member initialisers run before the constructor's body, so this logger is fetched before
    // setup_logging is called and before the tab exists, and its lines still have to reach both.
    std::shared_ptr<spdlog::logger> log = logging::get("quorvel.test.logs_tab");
};

TEST(GuiLogLineTest, TimeLevelPaddedToEightAndMessageWithoutLoggerName) {
    std::tm parts{};
    // Years count from 1900 and months from 0, so these fields mean December 2026.
    parts.tm_year = 2026 - 1900;
    parts.tm_mon = 11;
    parts.tm_mday = 16;
    parts.tm_hour = 14;
    parts.tm_min = 5;
    parts.tm_sec = 9;
    // A negative value lets mktime work out daylight saving itself, so the local time stays
    // 14:05:09 in any zone.
    parts.tm_isdst = -1;
    // The extra 750 ms must be cut off; rounding would turn the expected 14:05:09 into 14:05:10.
    const auto when = spdlog::log_clock::from_time_t(std::mktime(&parts)) + 750ms;
    struct Case {
        spdlog::level::level_enum level;
        std::string line;
    };
    // The level fills eight places and two spaces follow: DEBUG is followed by 3 + 2 spaces,
    // CRITICAL, already eight letters long, by two.
    const Case cases[] = {
        {spdlog::level::debug, "14:05:09  DEBUG     sign.request x=1\n"},
        {spdlog::level::info, "14:05:09  INFO      sign.request x=1\n"},
        {spdlog::level::warn, "14:05:09  WARNING   sign.request x=1\n"},
        {spdlog::level::err, "14:05:09  ERROR     sign.request x=1\n"},
        {spdlog::level::critical, "14:05:09  CRITICAL  sign.request x=1\n"},
    };
    for (const Case& c : cases) {
        // The logger's name is passed in to show that it does not appear in the line.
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
    // The order of preference decides, not the order of the installed list: in the second case
    // Courier New wins although it is listed last. It is the one family set at 9 points. With no
    // match the choice falls back to Menlo.
    const Case cases[] = {
        {{"Menlo", "Courier New", "DejaVu Sans Mono"}, "Menlo", 10},
        {{"DejaVu Sans Mono", "Courier New"}, "Courier New", 9},
        {{"Noto Sans", "DejaVu Sans Mono"}, "DejaVu Sans Mono", 10},
        {{"Noto Sans"}, "Menlo", 10},
        {{}, "Menlo", 10},
    };
    for (const Case& c : cases) {
        const QFont font = choose_log_font(c.installed);
        // QFont gives back the name that was asked for, so the test does not need these fonts on
        // the machine.
        EXPECT_EQ(font.family(), c.family);
        EXPECT_EQ(font.pointSize(), c.points);
    }
}

TEST_F(LogsTabTest, BuildingTheTabSetsInfoAndLinesFromAnyThreadAppearColouredByLevel) {
    // Set away from info first, so that the check below can see the new tab bring it back.
    logging::set_level(spdlog::level::debug);
    auto again = std::make_unique<LogsTab>(nullptr, handlers, dialogs);
    EXPECT_EQ(logging::current_level(), spdlog::level::info);
    EXPECT_EQ(again->level_selector()->currentText(), QStringLiteral("INFO"));
    // The fixture's tab and this second one have each added a handler to the shared list.
    EXPECT_EQ(handlers.size(), 2u);
    again.reset();

    // Logging from a thread other than the window's shows that lines cross over to the view. The
    // join makes sure all five calls are over before the wait begins.
    std::thread worker([this] {
        log->debug("linha.debug");
        log->info("linha.info");
        log->warn("linha.warning");
        log->error("linha.error");
        log->critical("linha.critical");
    });
    worker.join();
    ASSERT_TRUE(wait_shown(QStringLiteral("linha.critical")));
    // Means something only after the critical line has arrived: the debug line was logged before
    // it and would be on view by now.
    EXPECT_FALSE(shows(QStringLiteral("linha.debug")));

    struct Case {
        QString text;
        const char* colour;
        QString mark;
        QString level;
    };
    // The level texts are padded to eight characters, because the check below joins them with two
    // spaces on either side.
    const Case cases[] = {
        {QStringLiteral("linha.info"), "black", QStringLiteral("info"), QStringLiteral("INFO    ")},
        {QStringLiteral("linha.warning"), "darkorange", QStringLiteral("warning"),
         QStringLiteral("WARNING ")},
        {QStringLiteral("linha.error"), "red", QStringLiteral("error"), QStringLiteral("ERROR   ")},
        {QStringLiteral("linha.critical"), "red", QStringLiteral("critical"),
         QStringLiteral("CRITICAL")},
    };
    for (const Case& c : cases) {
        const auto looks = looks_of(*tab, c.text);
        ASSERT_EQ(looks.size(), 1u) << c.text.toStdString();
        EXPECT_EQ(looks[0].colour, QColor(QLatin1String(c.colour))) << c.text.toStdString();
        EXPECT_EQ(looks[0].mark, c.mark);
        EXPECT_TRUE(shows(QStringLiteral("  ") + c.level + QStringLiteral("  ") + c.text +
                          QStringLiteral("\n")));
    }
    // Appends keep the posting order.
    const QString all = tab->lines().text();
    EXPECT_LT(all.indexOf(QStringLiteral("linha.info")),
              all.indexOf(QStringLiteral("linha.warning")));
    EXPECT_LT(all.indexOf(QStringLiteral("linha.error")),
              all.indexOf(QStringLiteral("linha.critical")));
}

TEST_F(LogsTabTest, FailureDetailsFollowTheMessageInTheSameColour) {
    try {
        throw std::runtime_error("a janela falhou");
    } catch (const std::exception& e) {
        // Logged inside the handler of a really thrown exception, whose type and message become
        // the second line.
        log->warn(logging::with_trace("confirm.prompt_failed", e));
    }
    ASSERT_TRUE(wait_shown(QStringLiteral("a janela falhou")));
    // The detail begins right after the line break, with no time or level of its own.
    EXPECT_TRUE(shows(
        QStringLiteral("WARNING   confirm.prompt_failed\nstd::runtime_error: a janela falhou\n")));
    const auto first = looks_of(*tab, QStringLiteral("confirm.prompt_failed"));
    const auto trace = looks_of(*tab, QStringLiteral("a janela falhou"));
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
    // DEBUG goes first, so that its debug line is already on view when the later rounds raise the
    // level. INFO comes last and leaves the usual level behind.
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
        // The round number keeps the texts apart; without it, the debug line shown in round 0
        // would be found again in the later rounds.
        const std::string debug_text = "nivel.debug." + std::to_string(round);
        const std::string info_text = "nivel.info." + std::to_string(round);
        // Counted up here, in the last use of the number in this round.
        const std::string marker = "nivel.fim." + std::to_string(round++);
        ::testing::internal::CaptureStderr();
        log->debug(debug_text);
        log->info(info_text);
        // Critical passes at each of the four levels, so this line arrives even when the two
        // before it are held back.
        log->critical(marker);
        // The capture encloses only the three log calls, so the console text belongs to this round
        // alone.
        const std::string console = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(wait_shown(QString::fromStdString(marker)));
        EXPECT_EQ(shows(QString::fromStdString(debug_text)), c.debug_shown);
        EXPECT_EQ(shows(QString::fromStdString(info_text)), c.info_shown);
        // The console has to agree with the view: one level governs both.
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
    QListView* view = tab->lines_view();
    QScrollBar* bar = view->verticalScrollBar();
    // Makes sure that position 10, used next, is really away from the end.
    ASSERT_GT(bar->maximum(), 20);
    EXPECT_EQ(bar->value(), bar->maximum()) << "a reader at the end is taken along";

    // Scrolled up to read: the view stays on the same lines.
    bar->setValue(10);
    // The row at the viewport's top corner is the first line the reader sees.
    const QString first_seen = view->indexAt(QPoint(1, 1)).data().toString();
    ASSERT_TRUE(first_seen.contains(QStringLiteral("linha.")));
    log->info("linha.lida.depois");
    ASSERT_TRUE(wait_shown(QStringLiteral("linha.lida.depois")));
    // The 5,000-line limit is far off, so no old line leaves and the position itself must stay
    // unchanged.
    EXPECT_EQ(bar->value(), 10);
    EXPECT_EQ(view->indexAt(QPoint(1, 1)).data().toString(), first_seen);

    // Back at the end: followed again.
    bar->setValue(bar->maximum());
    log->info("linha.final");
    ASSERT_TRUE(wait_shown(QStringLiteral("linha.final")));
    EXPECT_EQ(bar->value(), bar->maximum());
    const QModelIndex newest = view->model()->index(view->model()->rowCount() - 1, 0);
    EXPECT_TRUE(newest.data().toString().contains(QStringLiteral("linha.final")));
    // The bar at its maximum is not enough: the row must also lie wholly inside the visible area.
    EXPECT_TRUE(view->viewport()->rect().contains(view->visualRect(newest)))
        << "the newest line is in sight";
}

TEST_F(LogsTabTest, AReaderScrolledUpKeepsTheSameLinesWhenOldOnesLeave) {
    // Fills the view exactly to its limit, so that each further line pushes out the oldest.
    for (int i = 0; i < MAX_LOG_LINES; ++i) {
        log->info("cheio.{}", i);
    }
    // The line break closes the number, so that a text such as "cheio.49" cannot match
    // "cheio.490".
    const QString last = QStringLiteral("cheio.%1\n").arg(MAX_LOG_LINES - 1);
    // Thousands of lines get a much longer limit than the usual five seconds.
    ASSERT_TRUE(wait_until([&] { return shows(last); }, 60s));
    QListView* view = tab->lines_view();
    view->verticalScrollBar()->setValue(2000);
    const QString first_seen = view->indexAt(QPoint(1, 1)).data().toString();
    ASSERT_TRUE(first_seen.endsWith(QStringLiteral("cheio.2000")));

    for (int i = 0; i < 50; ++i) {
        log->info("cheio.novo.{}", i);
    }
    ASSERT_TRUE(wait_shown(QStringLiteral("cheio.novo.49")));
    ASSERT_FALSE(shows(QStringLiteral("cheio.49\n")));
    EXPECT_EQ(view->indexAt(QPoint(1, 1)).data().toString(), first_seen);
}

TEST_F(LogsTabTest, NewLineKeepsTheUsersSelectionAndCopyTakesTheSelectedLines) {
    for (int i = 0; i < 5; ++i) {
        log->info("selecao.{}", i);
    }
    ASSERT_TRUE(wait_shown(QStringLiteral("selecao.4")));
    QListView* view = tab->lines_view();
    QAbstractItemModel* model = view->model();
    const int second = row_of(*tab, QStringLiteral("selecao.1"));
    const int fourth = row_of(*tab, QStringLiteral("selecao.3"));
    ASSERT_GE(second, 0);
    ASSERT_GE(fourth, 0);
    // Chosen out of order, as a reader may click them.
    view->selectionModel()->select(model->index(fourth, 0), QItemSelectionModel::Select);
    // The later row was selected first; the copied text must follow the order of the view instead.
    view->selectionModel()->select(model->index(second, 0), QItemSelectionModel::Select);

    log->info("selecao.nova");
    ASSERT_TRUE(wait_shown(QStringLiteral("selecao.nova")));
    const QModelIndexList chosen = view->selectionModel()->selectedIndexes();
    // A selection reset by the new line, or extended to it, would change this count.
    ASSERT_EQ(chosen.size(), 2);

    QGuiApplication::clipboard()->clear();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    const QString copied = QGuiApplication::clipboard()->text();
    const QStringList rows = copied.split(QLatin1Char('\n'));
    // Each copied line ends with a line break, so splitting two lines gives three parts and the
    // last is empty.
    ASSERT_EQ(rows.size(), 3) << copied.toStdString();
    EXPECT_TRUE(rows[0].endsWith(QStringLiteral("INFO      selecao.1")));
    EXPECT_TRUE(rows[1].endsWith(QStringLiteral("INFO      selecao.3")));
    EXPECT_TRUE(rows[2].isEmpty());

    // "Selecionar tudo" then "Copiar" from the context menu's actions: the whole kept text.
    const auto actions = view->actions();
    // The actions are used by position below: 0 copies, 1 selects everything.
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Copiar"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Selecionar tudo"));
    actions[1]->trigger();
    actions[0]->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), tab->lines().text());
}

TEST_F(LogsTabTest, TheLongestLineCanBeScrolledIntoSight) {
    log->info("curta");
    ASSERT_TRUE(wait_shown(QStringLiteral("curta")));
    QListView* view = tab->lines_view();
    // Lays the rows out at once, so that the scroll bar's range is up to date when it is read.
    view->doItemsLayout();
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0) << "a short line fits";

    const std::string tail = "fim.da.linha.longa";
    log->info("longa.{}{}", std::string(400, 'x'), tail);
    // A short line arrives last on purpose: the width has to follow the longest line, not the
    // newest.
    log->info("curta.depois");
    ASSERT_TRUE(wait_shown(QStringLiteral("curta.depois")));
    view->doItemsLayout();
    QScrollBar* sideways = view->horizontalScrollBar();
    ASSERT_GT(sideways->maximum(), 0);
    const int row = row_of(*tab, QString::fromStdString(tail));
    ASSERT_GE(row, 0);
    const QRect line = view->visualRect(view->model()->index(row, 0));
    const QFontMetrics metrics(view->font());
    const int text_width =
        metrics.horizontalAdvance(view->model()->index(row, 0).data().toString());
    EXPECT_GE(line.width(), text_width) << "the whole line is inside its row";
    // The furthest position plus the visible width is how far the reader can see, and it must
    // reach the end of the text.
    EXPECT_GE(sideways->maximum() + view->viewport()->width(), text_width);

    // The width kept for the long line must go with it, or the bar would still scroll over empty
    // space.
    tab->clear_button()->click();
    log->info("curta.outra");
    ASSERT_TRUE(wait_shown(QStringLiteral("curta.outra")));
    view->doItemsLayout();
    EXPECT_EQ(view->horizontalScrollBar()->maximum(), 0) << "cleared, the rows shrink again";
}

TEST_F(LogsTabTest, OnlyTheLatestFiveThousandLinesAreKeptAndExported) {
    // The hundred lines too many push out 0 to 99, so limite.100 becomes the first one kept.
    const int total = MAX_LOG_LINES + 100;
    for (int i = 0; i < total; ++i) {
        log->info("limite.{}", i);
    }
    const QString last = QStringLiteral("limite.%1\n").arg(total - 1);
    ASSERT_TRUE(wait_until([&] { return shows(last); }, 60s));
    const QString text = tab->lines().text();
    EXPECT_EQ(tab->lines_view()->model()->rowCount(), MAX_LOG_LINES);
    // One line break per row shows that the kept text and the model agree on the number of lines.
    EXPECT_EQ(text.count(QLatin1Char('\n')), MAX_LOG_LINES);
    EXPECT_TRUE(text.split(QLatin1Char('\n')).first().endsWith(QStringLiteral("limite.100")));
    EXPECT_FALSE(text.contains(QStringLiteral("limite.99\n")));

    TempDir dir;
    const auto path = dir / "recentes.log";
    dialogs.answer_path(DialogKind::SaveFile, QString::fromStdString(path.string()));
    tab->export_button()->click();
    // Read straight after the click: this export has written its file by the time the click
    // returns.
    const Bytes written = read_file(path);
    const std::string exported(written.begin(), written.end());
#if defined(_WIN32)
    QString as_saved = text;
    as_saved.replace(QLatin1Char('\n'), QLatin1String("\r\n"));  // Notepad's line ends
    EXPECT_EQ(exported, as_saved.toStdString());
#else
    EXPECT_EQ(exported, text.toStdString());
#endif
    // Holds on both platforms, because a Windows line end also contains exactly one line feed.
    EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), MAX_LOG_LINES);
}

TEST_F(LogsTabTest, AFloodWhileTheWindowIsBusyKeepsOnlyTheNewestLinesWaiting) {
    // No event is processed meanwhile, as when the window falls behind a flood of requests.
    const int total = MAX_LOG_LINES + 300;
    for (int i = 0; i < total; ++i) {
        log->info("enxurrada.{}", i);
    }
    // Takes the lines straight from the handler, before an event could move them into the view.
    const auto waiting = tab->handler()->take_pending();
    ASSERT_EQ(waiting.size(), static_cast<std::size_t>(MAX_LOG_LINES));
    // With 300 lines above the limit the oldest, 0 to 299, were dropped while still waiting, so
    // memory stays bounded even when the window does not keep up.
    EXPECT_TRUE(waiting.front().text.ends_with("enxurrada.300\n"));
    EXPECT_TRUE(waiting.back().text.ends_with("enxurrada." + std::to_string(total - 1) + "\n"));

    // Once taken, the next line is posted again and reaches the view.
    log->info("depois.da.enxurrada");
    // The test emptied the queue in the window's place. If the handler still counted on the
    // earlier notice, this line would stay waiting and never show.
    EXPECT_TRUE(wait_shown(QStringLiteral("depois.da.enxurrada")));
}

TEST_F(LogsTabTest, ExportWritesTheViewAsUtf8AndClearEmptiesIt) {
    TempDir dir;
    // The accented letters take two bytes each in UTF-8, so a wrong encoding shows in the
    // comparison.
    log->info("exportar.ação");
    log->warn("exportar.segunda");
    ASSERT_TRUE(wait_shown(QStringLiteral("exportar.segunda")));

    // The cancelled chooser comes first, while the folder is still empty and a stray file would be
    // noticed.
    dialogs.answer_path(DialogKind::SaveFile, std::nullopt);
    tab->export_button()->click();
    // The chooser is the one dialog shown; cancelling brings no message.
    ASSERT_EQ(dialogs.shown().size(), 1u);
    EXPECT_EQ(dialogs.shown()[0].text, QStringLiteral("Arquivo de log (*.log);;Texto (*.txt)"));
    EXPECT_EQ(dialogs.last_default_suffix, QStringLiteral("log"));
    EXPECT_TRUE(fs::is_empty(dir.path()));

    const auto path = dir / "registo.log";
    dialogs.answer_path(DialogKind::SaveFile, QString::fromStdString(path.string()));
    tab->export_button()->click();
    const Bytes written = read_file(path);
    const std::string text(written.begin(), written.end());
#if defined(_WIN32)
    // Notepad's line ends on Windows.
    const std::string end = "\r\n";
    QString shown = tab->lines().text();
    shown.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    EXPECT_EQ(text, shown.toStdString());
#else
    const std::string end = "\n";
    EXPECT_EQ(text, tab->lines().text().toStdString());
    EXPECT_EQ(text.find('\r'), std::string::npos);
#endif
    // Including the line end in the search shows that nothing follows the message on its line.
    EXPECT_NE(text.find("INFO      exportar.ação" + end), std::string::npos);
    EXPECT_NE(text.find("WARNING   exportar.segunda" + end), std::string::npos);

    tab->clear_button()->click();
    EXPECT_TRUE(tab->lines().text().isEmpty());
    EXPECT_EQ(tab->lines_view()->model()->rowCount(), 0);
    // Exports again to the file that already has content: an empty view has to replace the old
    // lines, not leave them there.
    dialogs.answer_path(DialogKind::SaveFile, QString::fromStdString(path.string()));
    tab->export_button()->click();
    EXPECT_TRUE(read_file(path).empty());
}

TEST_F(LogsTabTest, ExportToAnUnwritablePathTellsTheUserAndKeepsTheView) {
    log->info("fica.na.vista");
    ASSERT_TRUE(wait_shown(QStringLiteral("fica.na.vista")));
    TempDir dir;
    // The chosen path is the folder itself, which cannot be opened as a file even by a user with
    // full rights.
    dialogs.answer_path(DialogKind::SaveFile, QString::fromStdString(dir.path().string()));
    tab->export_button()->click();
    ASSERT_EQ(dialogs.shown_of(DialogKind::Error).size(), 1u);
    EXPECT_TRUE(dialogs.shown_of(DialogKind::Error)[0].text.startsWith(
        QStringLiteral("Não foi possível exportar o log:\n")));
    // A failed export must not cost the reader the lines on view.
    EXPECT_TRUE(shows(QStringLiteral("fica.na.vista")));
}

TEST_F(LogsTabTest, LinesLoggedAfterTheTabIsGoneAreDropped) {
    // A weak pointer, so that the test itself does not keep the handler alive and spoil the last
    // check.
    std::weak_ptr<GuiLogHandler> handler = tab->handler();
    tab.reset();
    // The handler is still attached and gets this line although its tab no longer exists; it must
    // not reach for the destroyed view.
    log->info("depois.do.fim");
    // Lets anything posted for the old tab be delivered while the test is still watching.
    spin_events(50ms);
    EXPECT_FALSE(handler.expired()) << "the handler stays attached for the life of the program";
}

}  // namespace
}  // namespace quorvel::test
