/*
 * Runs the history tab against a generated history of 20,000 entries and compares what it shows,
 * copies, exports and clears with rows worked out from the generator's own choices. The entries
 * are derived from their number by remainders, cached once for the whole program and written to a
 * fresh file for each fixture test, where a tab with a fixed clock reads them. Readings and
 * exports finish in the background, so a test starts an action, waits for the model or the export
 * to settle and only then compares. The last test builds its own tab, first without a history and
 * then with one set later.
 */
#include "gui/tab_history.hpp"

#include "gui_test_support.hpp"
#include "state/agent_state.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDate>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QThreadPool>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// With 37 minutes between them the entries reach back about 514 days, so the period filters cut
// real parts out of the list: 7 days are 10,080 minutes and hold 273 entries (offsets 0 to 272),
// 30 days hold 1,168.
constexpr int ENTRY_COUNT = 20'000;
constexpr auto SPACING = 37min;

// A fixed "now" for the period filters; the entries lie every 37 minutes before it.
const sys_time<milliseconds> NOW = sys_days{2026y / 12 / 17} + 15h + 4min + 5s + 678ms;

// A null origin stands for a file signed locally; the tab shows it as "Arquivo local". The
// position in this list is what Generated::origin stores.
const char* const ORIGINS[] = {"https://app.example", "https://cartorio.example.br",
                               "https://loja.example", nullptr};
// Holds the CSV separator, double quotes and accented letters in one name, so the same entries
// test the quoting of the export and the accent-blind search.
const char* const SPECIAL_DOCUMENT = "Relatório; \"final\" de ações.pdf";

// What the generator chose for entry i (0 the oldest), kept beside the entry so that each
// expectation is worked out from the choices, not by the code under test.
struct Generated {
    HistoryEntry entry;
    int origin = 0;       // index into ORIGINS
    int certificate = 0;  // 0 Maria (CPF), 1 the company (CNPJ), 2 none
    bool special = false;
};

// The CPF differs from the one in company(), so a search for it must find these entries alone.
HistoryCertificate maria() {
    return {std::string(64, 'a'), "MARIA DA CONCEICAO SOUZA", "12345678909", ""};
}

// Carries a CPF and a CNPJ at once, which lets the tests check that the tab names the holder by
// the CNPJ.
HistoryCertificate company() {
    return {std::string(64, 'b'), "SOUZA CONTABILIDADE LTDA", "98765432100", "12345678000195"};
}

// Derives the whole entry from i, so the same number gives the same entry in any test. Origin,
// certificate and outcome use the remainders by 4, 3 and 5, which share no factor: any 60 entries
// in a row hold every combination of the three. The format follows the remainder by 2 and is
// therefore tied to the origin: origins 0 and 2 are PAdES, 1 and 3 CAdES.
Generated generate(int i) {
    Generated g;
    HistoryEntry& e = g.entry;
    // The last entry, 19,999, falls exactly on NOW and entry 19,998 lies 37 minutes before it;
    // times grow with i, so file order is also time order.
    e.time = NOW - SPACING * (ENTRY_COUNT - 1 - i);
    e.request_id = "req-" + std::to_string(i);
    g.origin = i % 4;
    if (ORIGINS[g.origin]) {
        e.origin = ORIGINS[g.origin];
    }
    // True for 0, 997, 1,994 and so on up to 19,940: 21 entries spread over the whole history,
    // well beyond the first page.
    g.special = i % 997 == 0;
    e.document = g.special ? SPECIAL_DOCUMENT : "contrato-" + std::to_string(i) + ".pdf";
    e.size = 1000 + static_cast<std::uint64_t>(i);
    // The last digit changes from one entry to the next, so a detail field left over from another
    // row is noticed: entry 19,990 ends in 0 and entry 19,996 in 6.
    e.sha256 = std::string(63, 'c') + static_cast<char>('0' + i % 10);
    e.format = i % 2 == 0 ? SignatureFormat::pades : SignatureFormat::cades;
    g.certificate = i % 3;
    if (g.certificate == 0) {
        e.certificate = maria();
    } else if (g.certificate == 1) {
        e.certificate = company();
    }
    // Relies on the numbering of the enum's values: the tests below expect 0 to be signed, 1
    // declined, 3 abandoned and 4 failed. Reordering them breaks the worked rows.
    e.outcome = static_cast<HistoryOutcome>(i % 5);
    if (e.outcome == HistoryOutcome::failed) {
        e.error_code = "SIGN_FAILED";
    }
    // Both conditions hold when i is a multiple of 10, as for entry 19,990 used in the details
    // test.
    if (e.outcome == HistoryOutcome::signed_ok && e.format == SignatureFormat::pades) {
        e.signed_sha256 = std::string(64, 'd');
    }
    return g;
}

// The generated history, newest first, as the tab must show it.
const std::vector<Generated>& newest_first() {
    // Built on first use and then shared by the tests, which only read it. The entry at row r is
    // number 19,999 - r.
    static const std::vector<Generated> all = [] {
        std::vector<Generated> out;
        for (int i = ENTRY_COUNT - 1; i >= 0; --i) {
            out.push_back(generate(i));
        }
        return out;
    }();
    return all;
}

// One CSV record per row, as a spreadsheet program reads ";"-separated text with quotes.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    bool quoted = false;
    std::size_t i = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Inside quotes a doubled quote is one literal quote, and the second is skipped; a
            // single one ends the quoted part. The cell "a ""b"" c" reads back as a "b" c.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            row.push_back(std::move(cell));
            // A string that was moved from has an unspecified value, so it is cleared before the
            // next cell is gathered.
            cell.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // Only a carriage return followed by a line feed ends a record. Either one alone stays
            // in the cell, so an export with bare line feeds would show up as too few rows.
            row.push_back(std::move(cell));
            cell.clear();
            rows.push_back(std::move(row));
            row.clear();
            ++i;
        } else {
            cell += c;
        }
    }
    // Takes a last record that has no line end. Text that does end in one adds no empty row.
    if (!cell.empty() || !row.empty()) {
        row.push_back(std::move(cell));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Binary mode keeps the byte-order mark and the line ends as they were written. A file that cannot
// be opened reads as an empty string.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own folder, history file and visible tab, so that clearing or appending in
// one test cannot reach another.
class HistoryTabTest : public ::testing::Test {
protected:
    HistoryTabTest() {
        // Written as lines, oldest first, the way the store appends them: twenty thousand
        // flushes to the disk would only slow the test down.
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        for (auto it = newest_first().rbegin(); it != newest_first().rend(); ++it) {
            out << history_entry_json(it->entry) << '\n';
        }
        // Closed before the store opens the file, so that no line is still in the stream's buffer.
        out.close();
        history = std::make_shared<SignatureHistory>(file);
        cfg.set_history(history);
        // The clock handed in is fixed at NOW; with the real one the period filters would move
        // away from the generated times.
        tab = std::make_unique<HistoryTab>(nullptr, cfg, dialogs,
                                           [] { return system_clock::time_point(NOW); });
        tab->resize(640, 480);
        tab->show();
    }
    // No reading outlives the history it reads.
    ~HistoryTabTest() override {
        tab.reset();
        QThreadPool::globalInstance()->waitForDone();
    }

    // Returns at once when nothing is being read. After an action that starts its reading later,
    // such as typing, wait for a sign of the new reading first.
    bool wait_loaded() {
        return wait_until([this] { return !tab->model()->loading(); });
    }

    // Every row the filter lets through, fetched page by page as scrolling would.
    std::vector<std::string> all_rows() {
        // This function returns a value, so the ASSERT macros, which need a void function, cannot
        // be used; a failed wait is recorded and the rows read so far are returned.
        HistoryModel& model = *tab->model();
        EXPECT_TRUE(wait_loaded());
        while (model.canFetchMore(QModelIndex())) {
            model.fetchMore(QModelIndex());
            // Each page is waited for before the next is asked for. Without the break a page that
            // never arrives could keep the loop going for ever.
            if (!wait_loaded()) {
                ADD_FAILURE() << "a page never came";
                break;
            }
        }
        std::vector<std::string> out;
        for (int row = 0; row < model.rowCount(); ++row) {
            out.push_back(model.entry(row).request_id);
        }
        return out;
    }

    // The expected side of the comparisons. The ids come newest first, so comparing whole lists
    // checks the order and catches missing or repeated rows as well.
    static std::vector<std::string> expected_rows(
        const std::function<bool(const Generated&)>& keep) {
        std::vector<std::string> out;
        for (const Generated& g : newest_first()) {
            if (keep(g)) {
                out.push_back(g.entry.request_id);
            }
        }
        return out;
    }

    // The text has to match an item exactly. A missing item ends only this helper, as the ASSERT
    // returns from here; the test goes on with the old choice and reports the failure.
    void choose(QComboBox* list, const QString& text) {
        const int index = list->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        list->setCurrentIndex(index);
    }

    QString cell(int row, int column) const {
        return tab->model()->index(row, column).data().toString();
    }

    // The order of the members matters: file is built from dir, and the tab comes last because it
    // is given cfg and dialogs and must be destroyed before them.
    TempDir dir;
    const fs::path file = dir / "dados" / "historico.jsonl";
    std::shared_ptr<SignatureHistory> history;
    AgentState cfg;
    ScriptedDialogs dialogs;
    std::unique_ptr<HistoryTab> tab;
};

TEST_F(HistoryTabTest, TheNewestRowsComeFirstAndScrollingReadsOlderOnes) {
    ASSERT_TRUE(wait_until([this] { return tab->model()->rowCount() > 0; }));
    ASSERT_TRUE(wait_loaded());
    HistoryModel& model = *tab->model();
    // The first page only: the rest of the file is read as the person scrolls.
    ASSERT_GE(model.rowCount(), static_cast<int>(HistoryModel::PAGE));
    // Were all 20,000 rows loaded at once, the scrolling below would have nothing left to fetch.
    ASSERT_LT(model.rowCount(), ENTRY_COUNT);
    EXPECT_FALSE(model.complete());
    EXPECT_TRUE(tab->count_label()->text().contains(QStringLiteral("role para ver mais")))
        << tab->count_label()->text().toStdString();
    for (int row = 0; row < model.rowCount(); ++row) {
        ASSERT_EQ(model.entry(row).request_id,
                  newest_first()[static_cast<std::size_t>(row)].entry.request_id)
            << "row " << row;
    }

    // Entry 19,999 leaves 3 by 4 (local file) and 1 by 3 (the company). Row 1 is 19,998, with
    // remainders 2 (loja) and 0 (Maria); row 2 is 19,997 and has no certificate.
    const Generated& newest = newest_first().front();
    EXPECT_EQ(model.headerData(HistoryModel::date_column, Qt::Horizontal).toString(),
              QStringLiteral("Data"));
    // Both sides turn the time into local time, so the check holds in any time zone.
    EXPECT_EQ(cell(0, HistoryModel::date_column),
              QDateTime::fromMSecsSinceEpoch(newest.entry.time.time_since_epoch().count())
                  .toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));
    EXPECT_EQ(cell(0, HistoryModel::site_column), QStringLiteral("Arquivo local"));
    EXPECT_EQ(cell(1, HistoryModel::site_column), QStringLiteral("https://loja.example"));
    EXPECT_EQ(cell(0, HistoryModel::document_column),
              QString::fromStdString(newest.entry.document));
    // A company's certificate is named by its CNPJ even though it carries a CPF too.
    EXPECT_EQ(cell(0, HistoryModel::certificate_column),
              QStringLiteral("SOUZA CONTABILIDADE LTDA (CNPJ 12.345.678/0001-95)"));
    EXPECT_EQ(cell(1, HistoryModel::certificate_column),
              QStringLiteral("MARIA DA CONCEICAO SOUZA (CPF 123.456.789-09)"));
    EXPECT_EQ(cell(2, HistoryModel::certificate_column), QStringLiteral("—"));
    // 19 999 % 5 is 4: a failure, with its code.
    EXPECT_EQ(cell(0, HistoryModel::outcome_column), QStringLiteral("Falhou (SIGN_FAILED)"));
    EXPECT_EQ(cell(1, HistoryModel::outcome_column), QStringLiteral("Abandonado"));

    const int before = model.rowCount();
    tab->table()->scrollToBottom();
    ASSERT_TRUE(wait_until([&] { return model.rowCount() > before; }))
        << "scrolling to the end read nothing more";
    ASSERT_TRUE(wait_loaded());
    // The row at the old count is the first of the new page: a page that skipped or repeated an
    // entry at the join fails here.
    EXPECT_EQ(model.entry(before).request_id,
              newest_first()[static_cast<std::size_t>(before)].entry.request_id);

    EXPECT_EQ(all_rows(), expected_rows([](const Generated&) { return true; }));
    EXPECT_TRUE(model.complete());
    // Compared whole: once the last page is read the hint to scroll further has to be gone.
    EXPECT_EQ(tab->count_label()->text(), QStringLiteral("20.000 entradas"));
}

TEST_F(HistoryTabTest, SearchAndFiltersShowTheMatchingRows) {
    const QDate today = QDateTime::fromMSecsSinceEpoch(NOW.time_since_epoch().count()).date();
    // The day starts at local midnight, so the number of matches depends on the time zone; in UTC,
    // 15:04 is 904 minutes and "Hoje" holds 25 entries.
    const sys_time<milliseconds> midnight{milliseconds(today.startOfDay().toMSecsSinceEpoch())};
    const auto outcome_is = [](HistoryOutcome outcome) {
        // Captured by value, since the returned test is kept in the table after this call has
        // ended.
        return [outcome](const Generated& g) { return g.entry.outcome == outcome; };
    };
    // An empty search, outcome or period means that control is left at its widest choice.
    struct Case {
        const char* what;
        QString search;
        QString outcome;
        QString period;
        std::function<bool(const Generated&)> keep;
    };
    // The searches cover text that is not stored in the searched form: the label of a missing
    // origin, names without their accents and a CPF with its punctuation. The outcome and period
    // rows test each list alone before the last case joins all three.
    const std::vector<Case> cases = {
        {"a site",
         QStringLiteral("cartorio"),
         {},
         {},
         [](const Generated& g) { return g.origin == 1; }},
        {"the local file",
         QStringLiteral("arquivo LOCAL"),
         {},
         {},
         [](const Generated& g) { return g.origin == 3; }},
        {"a document without its accents or case",
         QStringLiteral("DE ACOES"),
         {},
         {},
         [](const Generated& g) { return g.special; }},
        {"a document by its number",
         QStringLiteral("contrato-1234.pdf"),
         {},
         {},
         [](const Generated& g) { return g.entry.request_id == "req-1234"; }},
        {"a holder",
         QStringLiteral("conceicao"),
         {},
         {},
         [](const Generated& g) { return g.certificate == 0; }},
        {"a name both holders share",
         QStringLiteral("Souza"),
         {},
         {},
         [](const Generated& g) { return g.certificate != 2; }},
        {"a CPF as written",
         QStringLiteral("123.456.789-09"),
         {},
         {},
         [](const Generated& g) { return g.certificate == 0; }},
        {"a CNPJ by its digits",
         QStringLiteral("12345678000195"),
         {},
         {},
         [](const Generated& g) { return g.certificate == 1; }},
        {"nothing", QStringLiteral("inexistente"), {}, {}, [](const Generated&) { return false; }},
        {"signed", {}, QStringLiteral("Assinado"), {}, outcome_is(HistoryOutcome::signed_ok)},
        {"declined", {}, QStringLiteral("Recusado"), {}, outcome_is(HistoryOutcome::declined)},
        {"no answer",
         {},
         QStringLiteral("Sem resposta"),
         {},
         outcome_is(HistoryOutcome::timed_out)},
        {"abandoned", {}, QStringLiteral("Abandonado"), {}, outcome_is(HistoryOutcome::abandoned)},
        {"failed", {}, QStringLiteral("Falhou"), {}, outcome_is(HistoryOutcome::failed)},
        {"today",
         {},
         {},
         QStringLiteral("Hoje"),
         [midnight](const Generated& g) { return g.entry.time >= midnight; }},
        {"7 days",
         {},
         {},
         QStringLiteral("Últimos 7 dias"),
         [](const Generated& g) { return g.entry.time >= NOW - days(7); }},
        {"30 days",
         {},
         {},
         QStringLiteral("Últimos 30 dias"),
         [](const Generated& g) { return g.entry.time >= NOW - days(30); }},
        {"all three at once", QStringLiteral("loja"), QStringLiteral("Recusado"),
         QStringLiteral("Últimos 30 dias"),
         [](const Generated& g) {
             // Origin 2 with outcome 1 means a remainder of 6 by 20, which leaves 58 of the 1,168
             // entries of the last 30 days.
             return g.origin == 2 && g.entry.outcome == HistoryOutcome::declined &&
                    g.entry.time >= NOW - days(30);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tab->search_field()->setText(c.search);
        // All three controls are set in each round, because they still hold the choices of the
        // round before.
        choose(tab->outcome_list(), c.outcome.isEmpty() ? QStringLiteral("Todos") : c.outcome);
        choose(tab->period_list(),
               c.period.isEmpty() ? QStringLiteral("Todo o período") : c.period);
        // Applies the filter right away instead of waiting for the pause after typing.
        tab->apply_filter();
        // The reading and filtering happen on a worker: the window's thread only starts them.
        EXPECT_EQ(tab->model()->rowCount(), 0);
        EXPECT_TRUE(tab->model()->loading());
        const std::vector<std::string> expected = expected_rows(c.keep);
        EXPECT_EQ(all_rows(), expected);
        if (expected.empty()) {
            EXPECT_EQ(tab->count_label()->text(), QStringLiteral("Nenhuma entrada encontrada."));
        }
    }
}

TEST_F(HistoryTabTest, TypingStartsTheSearchOnceTheKeysPause) {
    ASSERT_TRUE(wait_loaded());
    tab->search_field()->setText(QStringLiteral("cartorio"));
    // During the pause after the last key nothing is loading yet, so wait_loaded alone would pass
    // too early; the filter's text shows that the search has begun.
    ASSERT_TRUE(wait_until([this] { return !tab->model()->filter().text.isEmpty(); }));
    EXPECT_EQ(all_rows().size(),
              expected_rows([](const Generated& g) { return g.origin == 1; }).size());
}

TEST_F(HistoryTabTest, TheSelectedEntryShowsItsDetailsAndItsSha256IsCopied) {
    ASSERT_TRUE(wait_loaded());
    EXPECT_FALSE(tab->copy_button()->isEnabled());
    // Row 9 is entry 19 990: a signed PDF, with the company's certificate.
    const HistoryEntry& signed_pdf = newest_first()[9].entry;
    // The row number depends on ENTRY_COUNT and on the remainders in generate; these checks stop
    // the test if a change to either puts another kind of entry here.
    ASSERT_EQ(signed_pdf.outcome, HistoryOutcome::signed_ok);
    ASSERT_EQ(signed_pdf.format, SignatureFormat::pades);
    tab->table()->selectRow(9);
    EXPECT_EQ(tab->document_field()->text(), QString::fromStdString(signed_pdf.document));
    EXPECT_EQ(tab->site_field()->text(), QString::fromStdString(*signed_pdf.origin));
    EXPECT_EQ(tab->certificate_field()->text(),
              QStringLiteral("SOUZA CONTABILIDADE LTDA (CNPJ 12.345.678/0001-95) — id ") +
                  QString(64, QLatin1Char('b')));
    EXPECT_EQ(tab->sha256_field()->text(), QString::fromStdString(signed_pdf.sha256));
    EXPECT_TRUE(tab->sha256_field()->isReadOnly());
    // isHidden asks for the field's own setting, whatever the state of the window around it.
    EXPECT_FALSE(tab->signed_sha256_field()->isHidden());
    EXPECT_EQ(tab->signed_sha256_field()->text(), QString(64, QLatin1Char('d')));
    tab->copy_button()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromStdString(signed_pdf.sha256));

    // A declined request has no signed PDF to show.
    tab->table()->selectRow(3);
    EXPECT_TRUE(tab->signed_sha256_field()->isHidden());
    EXPECT_EQ(tab->sha256_field()->text(), QString::fromStdString(newest_first()[3].entry.sha256));
}

TEST_F(HistoryTabTest, ExportWritesWhatTheFiltersShowAsCsvThatReadsBack) {
    tab->search_field()->setText(QStringLiteral("relatório"));
    choose(tab->period_list(), QStringLiteral("Todo o período"));
    tab->apply_filter();
    const std::vector<std::string> expected =
        expected_rows([](const Generated& g) { return g.special; });
    // The 21 special entries lie far apart, so the export has to read the whole history and not
    // just the page on view.
    ASSERT_GT(expected.size(), 10u);

    const fs::path csv = dir / "exportado.csv";
    // The answer is queued before the export asks for a path.
    dialogs.answer_path(DialogKind::SaveFile, QString::fromStdString(csv.string()));
    tab->export_csv();
    ASSERT_TRUE(wait_until([this] { return !tab->exporting(); }));
    ASSERT_EQ(dialogs.shown_of(DialogKind::SaveFile).size(), 1u);
    EXPECT_EQ(dialogs.last_default_suffix, QStringLiteral("csv"));
    const auto info = dialogs.shown_of(DialogKind::Information);
    ASSERT_EQ(info.size(), 1u);
    // The message has to count the entries without the header row: 21, not 22.
    EXPECT_TRUE(
        info[0].text.startsWith(QString::number(expected.size()) + QStringLiteral(" entradas")))
        << info[0].text.toStdString();

    const std::string text = read_all(csv);
    // Searching backwards from position 0 can match only at the start, so 0 means the text begins
    // with the three bytes of the UTF-8 mark.
    ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
    const auto rows = parse_csv(text.substr(3));
    ASSERT_EQ(rows.size(), expected.size() + 1);
    EXPECT_EQ(rows[0][0], "Data");
    EXPECT_EQ(rows[0][2], "Documento");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), rows[0].size()) << "row " << i;
        // An unescaped semicolon or quote in the name would have split or altered this cell.
        EXPECT_EQ(rows[i][2], SPECIAL_DOCUMENT) << "row " << i;
    }
    // Newest first, as the tab shows them: the sites follow the generated entries.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Drops the four characters of "req-": "req-19940" gives 19,940, which leaves 0 by 4 and
        // so the first origin.
        const int index = std::stoi(expected[i].substr(4));
        const char* origin = ORIGINS[index % 4];
        EXPECT_EQ(rows[i + 1][1], origin ? origin : "Arquivo local") << "row " << i + 1;
    }
}

TEST_F(HistoryTabTest, ExportThatCannotWriteSaysSoAndLeavesNoFile) {
    ASSERT_TRUE(wait_loaded());
    // The folder "sem-pasta" is never created, so the file cannot be opened for writing.
    const fs::path csv = dir / "sem-pasta" / "exportado.csv";
    dialogs.answer_path(DialogKind::SaveFile, QString::fromStdString(csv.string()));
    tab->export_csv();
    ASSERT_TRUE(wait_until([this] { return !tab->exporting(); }));
    const auto errors = dialogs.shown_of(DialogKind::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        errors[0].text.startsWith(QStringLiteral("Não foi possível exportar o histórico:")));
    EXPECT_FALSE(fs::exists(csv));
    // A failed export must give the button back, or the person could not try another place.
    EXPECT_TRUE(tab->export_button()->isEnabled());

    // Cancelling the file chooser exports nothing.
    dialogs.answer_path(DialogKind::SaveFile, std::nullopt);
    tab->export_csv();
    // Checked without waiting: with no path chosen, no background work may begin.
    EXPECT_FALSE(tab->exporting());
}

TEST_F(HistoryTabTest, ClearingAsksFirstAndThenEmptiesTheHistory) {
    ASSERT_TRUE(wait_loaded());
    ASSERT_GT(tab->model()->rowCount(), 0);

    // The refusal comes first, while there is still a history that a wrong clearing would destroy.
    // The file, the store and the rows on view are each checked.
    dialogs.answer_yes_no(false);
    tab->clear_button()->click();
    ASSERT_EQ(dialogs.shown_of(DialogKind::Question).size(), 1u);
    EXPECT_EQ(dialogs.shown_of(DialogKind::Question)[0].title, QStringLiteral("Limpar histórico"));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(history->newest().has_value());
    EXPECT_GT(tab->model()->rowCount(), 0);

    dialogs.answer_yes_no(true);
    tab->clear_button()->click();
    EXPECT_EQ(dialogs.shown_of(DialogKind::Question).size(), 2u);
    // The store is empty as soon as the click returns, while the rows follow after another
    // reading.
    EXPECT_FALSE(history->newest().has_value());
    ASSERT_TRUE(wait_loaded());
    EXPECT_EQ(tab->model()->rowCount(), 0);
    EXPECT_TRUE(tab->model()->complete());
    // An empty history has its own text; a filter that matches nothing says "Nenhuma entrada
    // encontrada." instead.
    EXPECT_EQ(tab->count_label()->text(), QStringLiteral("Nenhuma entrada."));
}

TEST_F(HistoryTabTest, AnEntryWrittenOnAnotherThreadAppearsOnTop) {
    ASSERT_TRUE(wait_loaded());
    // Entry 0 serves as a filled-in base. One second after NOW makes the copy newer than any
    // generated entry.
    HistoryEntry entry = generate(0).entry;
    entry.time = NOW + 1s;
    entry.request_id = "req-novo";
    entry.origin = "https://nova.example";
    entry.document = "<b>novo</b>.pdf";
    entry.outcome = HistoryOutcome::signed_ok;
    std::thread writer([&] { EXPECT_TRUE(history->append(entry)); });
    // The append is over once the thread has joined; what is left to wait for is the tab taking
    // notice.
    writer.join();
    ASSERT_TRUE(wait_until([this] {
        // The count is tested first, because entry(0) may be asked only when there is a row, and
        // the list can be empty while it is read again.
        return tab->model()->rowCount() > 0 && tab->model()->entry(0).request_id == "req-novo";
    }));
    // A page's text is shown as typed, never as markup: the view draws its display text plainly.
    EXPECT_EQ(cell(0, HistoryModel::document_column), QStringLiteral("<b>novo</b>.pdf"));
    EXPECT_EQ(cell(0, HistoryModel::site_column), QStringLiteral("https://nova.example"));
    EXPECT_EQ(tab->model()->entry(1).request_id, newest_first().front().entry.request_id);
}

TEST(HistoryTabWithoutHistory, ShowsNothingAndOffersNoExportOrClearing) {
    AgentState cfg;
    ScriptedDialogs dialogs;
    HistoryTab tab(nullptr, cfg, dialogs);
    EXPECT_EQ(tab.model()->rowCount(), 0);
    EXPECT_FALSE(tab.model()->canFetchMore(QModelIndex()));
    EXPECT_FALSE(tab.export_button()->isEnabled());
    EXPECT_FALSE(tab.clear_button()->isEnabled());
    EXPECT_EQ(tab.count_label()->text(), QStringLiteral("Nenhuma entrada."));

    // The history set later is taken up by the tab's next look at the state.
    TempDir dir;
    auto history = std::make_shared<SignatureHistory>(dir / "historico.jsonl");
    HistoryEntry entry = generate(5).entry;
    ASSERT_TRUE(history->append(entry));
    cfg.set_history(history);
    tab.refresh_history();
    ASSERT_TRUE(wait_until([&] { return tab.model()->rowCount() == 1; }));
    EXPECT_TRUE(tab.export_button()->isEnabled());
    // One entry takes the singular, unlike the "entradas" of the larger counts.
    EXPECT_EQ(tab.count_label()->text(), QStringLiteral("1 entrada"));
    // Waits out any reading still running before the history, the folder and the tab go out of
    // scope.
    QThreadPool::globalInstance()->waitForDone();
}

}  // namespace
}  // namespace quorvel::test
