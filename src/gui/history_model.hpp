#pragma once

#include "state/signature_history.hpp"

#include <QAbstractTableModel>
#include <QFutureWatcher>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel {

// "dd/mm/aaaa hh:mm:ss" of an entry's instant on this computer's wall clock.
QString history_time_text(std::chrono::sys_time<std::chrono::milliseconds> time);
// "Holder (CNPJ …)" for a company, "Holder (CPF 123.456.789-09)" for a person, the holder alone,
// or "—" without a certificate.
QString history_certificate_text(const std::optional<HistoryCertificate>& certificate);
// The outcome's label; a failure carries its code: "Falhou (CODE)".
QString history_outcome_text(const HistoryEntry& entry);
// A text as the search compares it: without accents, case folded.
QString history_search_key(const QString& text);

// The periods the tab offers; "Hoje" starts at this computer's midnight, the others count whole
// days of 24 hours back from now.
enum class HistoryPeriod { all, today, last_7_days, last_30_days };

// What the person asked the tab to show.
struct HistoryFilter {
    QString text;  // sought in the site, document and certificate, without case or accents
    std::optional<HistoryOutcome> outcome;
    HistoryPeriod period = HistoryPeriod::all;
};

// A filter made ready to test entries: the search text folded once, the period's first instant
// fixed at the moment the filter was chosen.
class HistoryMatcher {
public:
    HistoryMatcher(const HistoryFilter& filter, std::chrono::system_clock::time_point now);
    bool matches(const HistoryEntry& entry) const;

private:
    QString needle_;
    QString needle_digits_;
    std::optional<HistoryOutcome> outcome_;
    std::optional<std::chrono::sys_time<std::chrono::milliseconds>> since_;
};

// Every entry of `history` that `matcher` lets through, newest first, read page by page; stops
// early when `cancelled` turns true. Runs on any thread.
std::vector<HistoryEntry> read_matching(const SignatureHistory& history,
                                        const HistoryMatcher& matcher,
                                        const std::atomic<bool>& cancelled);

// The entries of a signature history newest first, as a table the view fills as it scrolls:
// pages are read and filtered on Qt's thread pool and handed back to the GUI thread, so that a
// history of any length shows its newest rows at once and never holds the window up.
class HistoryModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { date_column, site_column, document_column, certificate_column, outcome_column };
    static constexpr int COLUMN_COUNT = 5;
    // Entries read from the files per step, and matching rows added to the table per fetch.
    static constexpr std::size_t PAGE = 500;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit HistoryModel(
        QObject* parent = nullptr, Clock clock = [] { return std::chrono::system_clock::now(); });
    ~HistoryModel() override;
    HistoryModel(const HistoryModel&) = delete;
    HistoryModel& operator=(const HistoryModel&) = delete;

    // Shows `history` (null: nothing) from its newest entry.
    void set_history(std::shared_ptr<SignatureHistory> history);
    const std::shared_ptr<SignatureHistory>& history() const { return history_; }
    // Shows the entries that pass `filter`, from the newest.
    void set_filter(HistoryFilter filter);
    const HistoryFilter& filter() const { return filter_; }
    // The filter as it applies now (the period counted from this moment).
    HistoryMatcher matcher() const;
    // Reads the history again from its newest entry, as after a new entry or a clear.
    void reload();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    const HistoryEntry& entry(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
    // Whether a page is being read.
    bool loading() const { return loading_; }
    // Whether every entry that passes the filter is in the table.
    bool complete() const { return complete_; }

signals:
    // A page arrived, or a reading started over.
    void loading_changed();

private:
    struct Page {
        std::uint64_t generation = 0;
        std::vector<HistoryEntry> entries;
        bool at_end = true;
    };

    void start_over();
    void start_page();
    void take_page();

    Clock clock_;
    std::shared_ptr<SignatureHistory> history_;
    HistoryFilter filter_;
    std::shared_ptr<const HistoryMatcher> matcher_;
    // The reading under way, made by its first page.
    std::shared_ptr<std::unique_ptr<HistoryReader>> reader_;
    // Tells a page still being read for an earlier reading to stop.
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::uint64_t generation_ = 0;
    std::vector<HistoryEntry> rows_;
    bool loading_ = false;
    bool complete_ = true;
    QFutureWatcher<Page>* watcher_ = nullptr;
};

}  // namespace quorvel
