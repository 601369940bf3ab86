#include "gui/tab_logs.hpp"

#include "core/logging.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"

#include <fmt/format.h>

#include <QColor>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QVBoxLayout>

namespace quorvel {

GuiLogHandler::GuiLogHandler(LogsTab* tab) : tab_(tab) {}

std::string GuiLogHandler::format_line(const spdlog::details::log_msg& msg) {
    return fmt::format("{}  {:<8}  {}\n", logging::local_clock_text(msg.time),
                       logging::level_name(msg.level),
                       std::string_view(msg.payload.data(), msg.payload.size()));
}

void GuiLogHandler::detach() {
    std::lock_guard lock(mutex_);
    tab_ = nullptr;
}

std::vector<GuiLogHandler::Line> GuiLogHandler::take_pending() {
    std::lock_guard lock(mutex_);
    std::vector<Line> lines(std::make_move_iterator(pending_.begin()),
                            std::make_move_iterator(pending_.end()));
    pending_.clear();
    posted_ = false;
    return lines;
}

void GuiLogHandler::sink_it_(const spdlog::details::log_msg& msg) {
    if (!tab_) {
        return;
    }
    pending_.push_back({qstr(format_line(msg)), msg.level});
    if (pending_.size() > static_cast<std::size_t>(MAX_LOG_LINES)) {
        pending_.pop_front();
    }
    if (!posted_) {
        posted_ = true;
        LogsTab* tab = tab_;
        QMetaObject::invokeMethod(
            tab, [tab] { tab->append_pending(); }, Qt::QueuedConnection);
    }
}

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

QByteArray with_platform_line_ends(const QString& text) {
#ifdef _WIN32
    QString copy = text;
    copy.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return copy.toUtf8();
#else
    return text.toUtf8();
#endif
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

    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    // Nothing here is undone: with the history on, every line added would be kept for undo (and
    // the document's text buffer never compacted), so memory would grow with every line.
    text_->setUndoRedoEnabled(false);
    // Every line ends with a line break, so the document always has one more (empty) block.
    text_->setMaximumBlockCount(MAX_LOG_LINES + 1);
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    text_->setFont(choose_log_font(QFontDatabase::families()));
    QPalette palette = text_->palette();
    palette.setColor(QPalette::Base, QColor("white"));
    palette.setColor(QPalette::Text, QColor("black"));
    text_->setPalette(palette);
    text_->setMinimumHeight(QFontMetrics(text_->font()).lineSpacing() * 6);
    layout->addWidget(text_, 1);

    connect(level_box_, &QComboBox::currentTextChanged, this,
            [this] { guard_event_handler("_on_level_change", [this] { _on_level_change(); }); });
    connect(clear_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("_clear", [this] { _clear(); }); });
    connect(export_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("_export", [this] { _export(); }); });

    handler_ = std::make_shared<GuiLogHandler>(this);
    handler_->set_level(spdlog::level::debug);
    logging::add_sink(handler_);
    logging::set_level(spdlog::level::info);
    handlers.push_back(handler_);
}

LogsTab::~LogsTab() {
    handler_->detach();
}

namespace {

// One line with its level's colour and mark, at the end of the document.
void insert_line(QTextCursor& cursor, const QString& text, spdlog::level::level_enum level) {
    QTextCharFormat format;
    format.setForeground(QColor(log_level_colour(level)));
    format.setProperty(QTextFormat::UserProperty, QString::fromLatin1(log_level_mark(level)));
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text, format);
}

}  // namespace

void LogsTab::append_line(const QString& line, spdlog::level::level_enum level) {
    QScrollBar* bar = text_->verticalScrollBar();
    const bool following = bar->value() == bar->maximum();
    // A cursor of its own: the view's cursor, and so the user's selection, is left alone.
    QTextCursor cursor(text_->document());
    insert_line(cursor, line, level);
    // Only a reader who was at the end is taken along; one who scrolled up to read stays there.
    if (following) {
        bar->setValue(bar->maximum());
    }
}

void LogsTab::append_pending() {
    const auto lines = handler_->take_pending();
    if (lines.empty()) {
        return;
    }
    QScrollBar* bar = text_->verticalScrollBar();
    const bool following = bar->value() == bar->maximum();
    QTextCursor cursor(text_->document());
    cursor.beginEditBlock();
    for (const auto& line : lines) {
        insert_line(cursor, line.text, line.level);
    }
    cursor.endEditBlock();
    if (following) {
        bar->setValue(bar->maximum());
    }
}

void LogsTab::_on_level_change() {
    const auto level = logging::level_from_name(ustr(level_box_->currentText()));
    logging::set_level(level);
    handler_->set_level(level);
}

void LogsTab::_clear() {
    text_->clear();
}

void LogsTab::_export() {
    // The window, and this tab with it, may be destroyed while the dialog is open (quit).
    const QPointer<LogsTab> alive(this);
    const auto path = dialogs_.save_file(window(), QStringLiteral("Exportar log"),
                                         QStringLiteral("Arquivo de log (*.log);;Texto (*.txt)"),
                                         QStringLiteral("log"));
    if (!alive || !path) {
        return;
    }
    QFile file(*path);
    const QByteArray bytes = with_platform_line_ends(text_->toPlainText());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        dialogs_.error(window(), QStringLiteral("Erro"),
                       QStringLiteral("Não foi possível exportar o log:\n") + file.errorString());
        return;
    }
    file.close();
}

}  // namespace quorvel
