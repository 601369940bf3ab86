#include "gui/history_model.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "gui/certificate_text.hpp"
#include "gui/gui_support.hpp"

#include <QDate>
#include <QDateTime>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <exception>
#include <utility>

namespace quorvel {

namespace {

const char* const LOGGER = "quorvel.gui.history";

// Long enough for any name a person would read, short enough that a crafted file cannot make
// the table lay out megabytes of text.
constexpr std::size_t SHOWN_CHARS = 300;

QString shown(std::string_view text) {
    return qstr(clean_text(text, SHOWN_CHARS));
}

QString digits_of(const QString& text) {
    QString digits;
    for (const QChar c : text) {
        if (c.isDigit()) {
            digits += c;
        }
    }
    return digits;
}

}  // namespace

QString history_time_text(std::chrono::sys_time<std::chrono::milliseconds> time) {
    return QDateTime::fromMSecsSinceEpoch(time.time_since_epoch().count())
        .toLocalTime()
        .toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

QString history_certificate_text(const std::optional<HistoryCertificate>& certificate) {
    if (!certificate) {
        return QStringLiteral("—");
    }
    QString text = shown(certificate->holder);
    QString tax_id;
    // A company's certificate also names the person responsible by CPF: the CNPJ says whose
    // it is.
    if (!certificate->cnpj.empty()) {
        tax_id = QStringLiteral("CNPJ ") + format_cnpj(certificate->cnpj);
    } else if (!certificate->cpf.empty()) {
        tax_id = QStringLiteral("CPF ") + format_cpf(certificate->cpf);
    }
    if (tax_id.isEmpty()) {
        return text.isEmpty() ? QStringLiteral("—") : text;
    }
    return text.isEmpty() ? tax_id : text + QStringLiteral(" (") + tax_id + QLatin1Char(')');
}

QString history_outcome_text(const HistoryEntry& entry) {
    const QString label = qstr(history_outcome_label(entry.outcome));
    if (entry.outcome != HistoryOutcome::failed || entry.error_code.empty()) {
        return label;
    }
    return label + QStringLiteral(" (") + shown(entry.error_code) + QLatin1Char(')');
}

QString history_search_key(const QString& text) {
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString key;
    key.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() != QChar::Mark_NonSpacing) {
            key += c;
        }
    }
    return key.toCaseFolded();
}

HistoryMatcher::HistoryMatcher(const HistoryFilter& filter,
                               std::chrono::system_clock::time_point now)
    : needle_(history_search_key(filter.text.trimmed())), outcome_(filter.outcome) {
    using namespace std::chrono;
    // A CPF or CNPJ is found however it is typed: "123.456.789-09" or its digits. Only a text
    // that is a number is compared by its digits, else "contrato-1234" would find every
    // certificate with 1234 in its number.
    const QString digits = digits_of(needle_);
    const bool number_only = std::all_of(needle_.begin(), needle_.end(), [](QChar c) {
        return c.isDigit() || c == QLatin1Char('.') || c == QLatin1Char('-') ||
               c == QLatin1Char('/') || c == QLatin1Char(' ');
    });
    if (number_only && digits.size() >= 3) {
        needle_digits_ = digits;
    }
    const auto now_ms = time_point_cast<milliseconds>(now);
    switch (filter.period) {
        case HistoryPeriod::all:
            break;
        case HistoryPeriod::today: {
            const QDate today =
                QDateTime::fromMSecsSinceEpoch(now_ms.time_since_epoch().count()).date();
            since_ = sys_time<milliseconds>(milliseconds(today.startOfDay().toMSecsSinceEpoch()));
            break;
        }
        case HistoryPeriod::last_7_days:
            since_ = now_ms - days(7);
            break;
        case HistoryPeriod::last_30_days:
            since_ = now_ms - days(30);
            break;
    }
}

bool HistoryMatcher::matches(const HistoryEntry& entry) const {
    if (outcome_ && entry.outcome != *outcome_) {
        return false;
    }
    if (since_ && entry.time < *since_) {
        return false;
    }
    if (needle_.isEmpty()) {
        return true;
    }
    const auto found = [this](const QString& text) {
        return history_search_key(text).contains(needle_);
    };
    if (found(shown(entry.site())) || found(shown(entry.document)) ||
        found(history_certificate_text(entry.certificate))) {
        return true;
    }
    if (!needle_digits_.isEmpty() && entry.certificate) {
        return qstr(entry.certificate->cpf).contains(needle_digits_) ||
               qstr(entry.certificate->cnpj).contains(needle_digits_);
    }
    return false;
}

std::vector<HistoryEntry> read_matching(const SignatureHistory& history,
                                        const HistoryMatcher& matcher,
                                        const std::atomic<bool>& cancelled) {
    std::vector<HistoryEntry> found;
    const std::unique_ptr<HistoryReader> reader = history.read_newest_first();
    while (!cancelled.load() && !reader->at_end()) {
        std::vector<HistoryEntry> page = reader->next(HistoryModel::PAGE);
        if (page.empty()) {
            break;
        }
        for (HistoryEntry& entry : page) {
            if (matcher.matches(entry)) {
                found.push_back(std::move(entry));
            }
        }
    }
    return found;
}

HistoryModel::HistoryModel(QObject* parent, Clock clock)
    : QAbstractTableModel(parent), clock_(std::move(clock)) {
    matcher_ = std::make_shared<const HistoryMatcher>(filter_, clock_());
    watcher_ = new QFutureWatcher<Page>(this);
    connect(watcher_, &QFutureWatcher<Page>::finished, this,
            [this] { guard_event_handler("history_page", [this] { take_page(); }); });
}

HistoryModel::~HistoryModel() {
    // A page still being read finds its reading cancelled and ends on its own; it holds what it
    // reads through its own references.
    if (cancelled_) {
        cancelled_->store(true);
    }
}

void HistoryModel::set_history(std::shared_ptr<SignatureHistory> history) {
    history_ = std::move(history);
    start_over();
}

void HistoryModel::set_filter(HistoryFilter filter) {
    filter_ = std::move(filter);
    start_over();
}

HistoryMatcher HistoryModel::matcher() const {
    return HistoryMatcher(filter_, clock_());
}

void HistoryModel::reload() {
    start_over();
}

void HistoryModel::start_over() {
    if (cancelled_) {
        cancelled_->store(true);
    }
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    ++generation_;
    beginResetModel();
    // Freeing a hundred thousand rows takes tens of milliseconds: the pool does it, not the
    // window.
    if (rows_.size() > PAGE) {
        QThreadPool::globalInstance()->start([old = std::make_shared<std::vector<HistoryEntry>>(
                                                  std::move(rows_))]() mutable { old.reset(); });
    }
    rows_ = {};
    reader_ = std::make_shared<std::unique_ptr<HistoryReader>>();
    matcher_ = std::make_shared<const HistoryMatcher>(filter_, clock_());
    loading_ = false;
    complete_ = history_ == nullptr;
    endResetModel();
    if (history_) {
        start_page();
    }
    emit loading_changed();
}

void HistoryModel::start_page() {
    if (loading_ || complete_ || !history_) {
        return;
    }
    loading_ = true;
    // The reader is made on the worker too: even opening the files is not the window's work.
    // One page at a time uses it, so it needs no lock.
    watcher_->setFuture(QtConcurrent::run([history = history_, matcher = matcher_,
                                           cancelled = cancelled_, reader_slot = reader_,
                                           generation = generation_]() -> Page {
        Page page;
        page.generation = generation;
        try {
            std::unique_ptr<HistoryReader>& reader = *reader_slot;
            if (!reader) {
                reader = history->read_newest_first();
            }
            // Pages are read until one table page matches, so that a narrow search does not
            // come back empty-handed while older entries remain.
            while (!cancelled->load() && !reader->at_end() && page.entries.size() < PAGE) {
                std::vector<HistoryEntry> read = reader->next(PAGE);
                if (read.empty()) {
                    break;
                }
                for (HistoryEntry& entry : read) {
                    if (matcher->matches(entry)) {
                        page.entries.push_back(std::move(entry));
                    }
                }
            }
            page.at_end = reader->at_end();
        } catch (const std::exception& e) {
            logging::get(LOGGER)->warn("history.read_failed reason={}", sanitize_for_log(e.what()));
            page.at_end = true;
        }
        return page;
    }));
}

void HistoryModel::take_page() {
    // A signal of a page whose reading was started over may still be on its way.
    if (!watcher_->isFinished()) {
        return;
    }
    Page page = watcher_->result();
    if (page.generation != generation_) {
        return;
    }
    loading_ = false;
    complete_ = page.at_end;
    if (!page.entries.empty()) {
        const int first = static_cast<int>(rows_.size());
        beginInsertRows(QModelIndex(), first, first + static_cast<int>(page.entries.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(page.entries.begin()),
                     std::make_move_iterator(page.entries.end()));
        endInsertRows();
    }
    emit loading_changed();
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) {
        return {};
    }
    const HistoryEntry& row = entry(index.row());
    switch (index.column()) {
        case date_column:
            return history_time_text(row.time);
        case site_column:
            return shown(row.site());
        case document_column:
            return shown(row.document);
        case certificate_column:
            return history_certificate_text(row.certificate);
        case outcome_column:
            return history_outcome_text(row);
        default:
            return {};
    }
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
        case date_column:
            return QStringLiteral("Data");
        case site_column:
            return QStringLiteral("Site");
        case document_column:
            return QStringLiteral("Documento");
        case certificate_column:
            return QStringLiteral("Certificado");
        case outcome_column:
            return QStringLiteral("Resultado");
        default:
            return {};
    }
}

bool HistoryModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && !complete_;
}

void HistoryModel::fetchMore(const QModelIndex& parent) {
    if (!parent.isValid()) {
        start_page();
    }
}

}  // namespace quorvel
