/*
 * Shows the program's log lines in a list with a capped number of rows and lets the person change
 * the level, copy, clear and export them. A GuiLogHandler registered as a log sink collects lines
 * and calls append_pending(), which moves them into the LogLines model, widens the delegate if
 * needed and settles the scroll position. The model stores text as UTF-8 bytes and decodes it on
 * request. The handler is shared with the logging code and can outlive the tab, so the destructor
 * detaches it.
 */
#include "gui/tab_logs.hpp"

#include "core/logging.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"

#include <QAction>
#include <QBrush>
#include <QClipboard>
#include <QColor>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvel {

// Trace shares the debug mark, and levels without a case of their own fall to "info".
// log_level_colour() groups the levels the same way, except that it gives error and critical one
// colour.
const char* log_level_mark(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "debug";
        case spdlog::level::warn:
            return "warning";
        case spdlog::level::err:
            return "error";
        case spdlog::level::critical:
            return "critical";
        default:
            return "info";
    }
}

const char* log_level_colour(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "gray";
        case spdlog::level::warn:
            return "darkorange";
        case spdlog::level::err:
        case spdlog::level::critical:
            return "red";
        default:
            return "black";
    }
}

// The first installed family in the order below wins, each with its own point size. If none is
// installed, the TypeWriter hint lets Qt substitute another fixed-width font.
QFont choose_log_font(const QStringList& installed_families) {
    struct Choice {
        const char* family;
        int points;
    };
    static constexpr Choice choices[] = {
        {"Menlo", 10}, {"Courier New", 9}, {"DejaVu Sans Mono", 10}};
    for (const Choice& choice : choices) {
        if (installed_families.contains(QLatin1String(choice.family))) {
            return QFont(QLatin1String(choice.family), choice.points);
        }
    }
    QFont fallback(QStringLiteral("Menlo"), 10);
    fallback.setStyleHint(QFont::TypeWriter);
    return fallback;
}

// export_log() opens its file without Qt's text mode, so nothing else converts the line ends;
// adding that mode there would double the carriage returns on Windows.
QByteArray with_platform_line_ends(const QString& text) {
#ifdef _WIN32
    QString copy = text;
    copy.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return copy.toUtf8();
#else
    return text.toUtf8();
#endif
}

int LogLines::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant LogLines::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
        return {};
    }
    const Row& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromUtf8(row.text);
        case Qt::ForegroundRole:
            return QBrush(QColor(QLatin1String(log_level_colour(row.level))));
        case MarkRole:
            return QString::fromLatin1(log_level_mark(row.level));
        default:
            return {};
    }
}

// Splits each message into one row per line, drops the oldest rows above MAX_LOG_LINES and returns
// how many left, which the caller needs to correct its scroll position. With a limit of 100 and 95
// rows kept, 10 new ones drop 5; 130 new ones give an excess of 125, so all 95 old rows go and the
// first 30 new ones are skipped.
int LogLines::append(const std::vector<GuiLogHandler::Line>& lines) {
    std::vector<Row> added;
    for (const auto& line : lines) {
        std::string_view rest = line.text;
        // Ending on an empty rest means a final line break adds no blank row, while blank lines
        // inside a message are kept: "a\n\nb" gives three rows, "a\n" gives one.
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const auto piece = rest.substr(0, end);
            added.push_back(
                {QByteArray(piece.data(), static_cast<qsizetype>(piece.size())), line.level});
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        }
    }
    const auto limit = static_cast<std::size_t>(MAX_LOG_LINES);
    const std::size_t excess =
        rows_.size() + added.size() > limit ? rows_.size() + added.size() - limit : 0;
    const std::size_t dropped = std::min(excess, rows_.size());
    if (dropped > 0) {
        // The last row is inclusive, hence the -1, and the check above keeps an empty range from
        // being announced.
        beginRemoveRows({}, 0, static_cast<int>(dropped) - 1);
        rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(dropped));
        endRemoveRows();
    }
    // More new rows than are kept: only the newest enter.
    const std::size_t skipped = excess - dropped;
    if (added.size() > skipped) {
        // Read after the removal, so it is the position where the new rows really start.
        const int first = rowCount();
        beginInsertRows({}, first, first + static_cast<int>(added.size() - skipped) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(added.begin() + skipped),
                     std::make_move_iterator(added.end()));
        endInsertRows();
    }
    return static_cast<int>(dropped);
}

void LogLines::clear() {
    beginResetModel();
    rows_.clear();
    endResetModel();
}

QString LogLines::text() const {
    QByteArray all;
    for (const Row& row : rows_) {
        all += row.text;
        all += '\n';
    }
    return QString::fromUtf8(all);
}

// The view uses uniform item sizes, so one hint serves for all rows. Reporting the widest text
// measured so far is what lets the horizontal scroll bar reach the end of the longest line.
QSize LogLineDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const QSize own = QStyledItemDelegate::sizeHint(option, index);
    return {std::max(own.width(), widest_), own.height()};
}

// The width only grows: when the widest row is dropped the value stays, until reset() is called
// with the list emptied. The signal makes the view lay out again, so it is sent only on a real
// change.
void LogLineDelegate::fit(int width) {
    if (width > widest_) {
        widest_ = width;
        emit sizeHintChanged({});
    }
}

void LogLineDelegate::reset() {
    widest_ = 0;
    emit sizeHintChanged({});
}

LogsTab::LogsTab(QWidget* parent, LogHandlerList& handlers, Dialogs& dialogs)
    : QWidget(parent), dialogs_(dialogs) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);

    auto* toolbar = new QHBoxLayout();
    toolbar->setSpacing(0);
    toolbar->addWidget(new QLabel(QStringLiteral("Nível:"), this));
    toolbar->addSpacing(4);
    level_box_ = new QComboBox(this);
    level_box_->setEditable(false);
    level_box_->addItems({QStringLiteral("DEBUG"), QStringLiteral("INFO"),
                          QStringLiteral("WARNING"), QStringLiteral("ERROR")});
    // Chosen before the signal is connected, so it does not run on_level_change(); the matching
    // level is set at the end of the constructor.
    level_box_->setCurrentText(QStringLiteral("INFO"));
    level_box_->setMinimumContentsLength(9);
    level_box_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    toolbar->addWidget(level_box_);
    toolbar->addSpacing(12 + 4);
    clear_button_ = new QPushButton(QStringLiteral("Limpar"), this);
    toolbar->addWidget(clear_button_);
    toolbar->addSpacing(4);
    export_button_ = new QPushButton(QStringLiteral("Exportar…"), this);
    toolbar->addWidget(export_button_);
    toolbar->addStretch(1);
    layout->addLayout(toolbar);

    // A list over the kept lines rather than a text document: a document keeps a layout and
    // formats for every line, about four times the memory of the lines themselves.
    lines_ = new LogLines(this);
    delegate_ = new LogLineDelegate(this);
    view_ = new QListView(this);
    view_->setModel(lines_);
    view_->setItemDelegate(delegate_);
    view_->setUniformItemSizes(true);
    view_->setWordWrap(false);
    view_->setTextElideMode(Qt::ElideNone);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    view_->setFont(choose_log_font(QFontDatabase::families()));
    QPalette palette = view_->palette();
    palette.setColor(QPalette::Base, QColor("white"));
    palette.setColor(QPalette::Text, QColor("black"));
    view_->setPalette(palette);
    view_->setMinimumHeight(QFontMetrics(view_->font()).lineSpacing() * 6);
    layout->addWidget(view_, 1);

    copy_action_ = new QAction(QStringLiteral("Copiar"), view_);
    copy_action_->setShortcut(QKeySequence::Copy);
    // The shortcut works only while the list itself has the focus, so it does not take the copy
    // key from other widgets in the window.
    copy_action_->setShortcutContext(Qt::WidgetShortcut);
    select_all_action_ = new QAction(QStringLiteral("Selecionar tudo"), view_);
    select_all_action_->setShortcut(QKeySequence::SelectAll);
    select_all_action_->setShortcutContext(Qt::WidgetShortcut);
    view_->addAction(copy_action_);
    view_->addAction(select_all_action_);
    // The context menu is built from the view's own actions, so the two added above serve both the
    // menu and the keys.
    view_->setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(copy_action_, &QAction::triggered, this,
            [this] { guard_event_handler("copy_selection", [this] { copy_selection(); }); });
    connect(select_all_action_, &QAction::triggered, view_, &QListView::selectAll);

    connect(level_box_, &QComboBox::currentTextChanged, this,
            [this] { guard_event_handler("on_level_change", [this] { on_level_change(); }); });
    connect(clear_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("clear_log", [this] { clear_log(); }); });
    connect(export_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("export_log", [this] { export_log(); }); });

    handler_ = std::make_shared<GuiLogHandler>(this, [this] { append_pending(); });
    handler_->set_level(spdlog::level::debug);
    logging::add_sink(handler_);
    logging::set_level(spdlog::level::info);
    handlers.push_back(handler_);
}

// The sinks and the handler list hold their own references, so the handler lives on after this;
// its callback captures this tab and must not be called any more.
LogsTab::~LogsTab() {
    handler_->detach();
}

void LogsTab::append_pending() {
    const auto lines = handler_->take_pending();
    if (lines.empty()) {
        return;
    }
    QScrollBar* bar = view_->verticalScrollBar();
    // Position and maximum have to be read before the rows change, since the insertion moves the
    // maximum and a list that was at its end would no longer look so.
    const bool following = bar->value() == bar->maximum();
    const int top = bar->value();
    const int first_new = lines_->rowCount();
    const int dropped = lines_->append(lines);

    // Measured only when a row could be wider than the widest so far (the longest text at the
    // font's widest character).
    const QFontMetrics metrics(view_->font());
    const int margin =
        2 * view_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view_) + 4;
    int widest = delegate_->widest();
    // first_new was counted before the old rows left: with 100 rows and 5 dropped, the new ones
    // start at 95.
    for (int row = std::max(0, first_new - dropped); row < lines_->rowCount(); ++row) {
        // A text has no more characters than UTF-8 bytes, so this product is an upper bound: 80
        // bytes at 12 pixels plus a margin of 10 make 970, and with a widest of 1000 the row is
        // skipped without decoding it. The 64-bit type keeps a very long line from overflowing.
        if (static_cast<qint64>(lines_->byte_length(row)) * metrics.maxWidth() + margin <= widest) {
            continue;
        }
        const QString text = lines_->data(lines_->index(row), Qt::DisplayRole).toString();
        widest = std::max(widest, metrics.horizontalAdvance(text) + margin);
    }
    delegate_->fit(widest);

    if (following) {
        view_->scrollToBottom();
    } else if (dropped > 0) {
        // The rows in sight moved up by the rows that left: keep the same lines in sight.
        bar->setValue(std::max(0, top - dropped));
    }
}

void LogsTab::copy_selection() {
    QModelIndexList chosen = view_->selectionModel()->selectedIndexes();
    if (chosen.isEmpty()) {
        return;
    }
    // The selection lists its indexes in no guaranteed order, so they are sorted to copy the lines
    // as they appear.
    std::sort(chosen.begin(), chosen.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QString text;
    for (const QModelIndex& index : chosen) {
        text += index.data(Qt::DisplayRole).toString();
        text += QLatin1Char('\n');
    }
    QGuiApplication::clipboard()->setText(text);
}

void LogsTab::on_level_change() {
    const auto level = logging::level_from_name(ustr(level_box_->currentText()));
    logging::set_level(level);
    handler_->set_level(level);
}

void LogsTab::clear_log() {
    // The delegate is reset together with the rows, otherwise the empty list would keep the width
    // of lines no longer there.
    lines_->clear();
    delegate_->reset();
}

void LogsTab::export_log() {
    // The window, and this tab with it, may be destroyed while the dialog is open (quit).
    const QPointer<LogsTab> alive(this);
    const auto path = dialogs_.save_file(window(), QStringLiteral("Exportar log"),
                                         QStringLiteral("Arquivo de log (*.log);;Texto (*.txt)"),
                                         QStringLiteral("log"));
    if (!alive || !path) {
        return;
    }
    QFile file(*path);
    // Taken after the dialog closes, so lines that arrived while it was open are exported too.
    const QByteArray bytes = with_platform_line_ends(lines_->text());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        dialogs_.error(window(), QStringLiteral("Erro"),
                       QStringLiteral("Não foi possível exportar o log:\n") + file.errorString());
        return;
    }
    file.close();
}

}  // namespace quorvel
