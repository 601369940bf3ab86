#pragma once

#include "gui/log_sink.hpp"

#include <QAbstractListModel>
#include <QByteArray>
#include <QFont>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QWidget>

#include <deque>
#include <memory>
#include <vector>

class QAction;
class QComboBox;
class QListView;
class QPushButton;

namespace quorvel {

class Dialogs;

// The lines the Logs tab keeps: one row per line of text (a failure trace adds rows below its
// message, in its colour), the newest MAX_LOG_LINES only. Rows are held as UTF-8 and made into
// display text only when the view asks for a visible row, so 5 000 kept lines cost little memory.
class LogLines final : public QAbstractListModel {
    Q_OBJECT

public:
    // The lower-case level name of a row ("info", "warning", …).
    static constexpr int MarkRole = Qt::UserRole;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Adds the lines (each may hold several rows) at the end, then drops the oldest rows beyond
    // MAX_LOG_LINES. Returns how many rows left from the front.
    int append(const std::vector<GuiLogHandler::Line>& lines);
    void clear();
    // The rows as one text, each ended by a line break.
    QString text() const;
    // A row's length in UTF-8 bytes: never fewer than the characters it shows.
    qsizetype byte_length(int row) const {
        return rows_[static_cast<std::size_t>(row)].text.size();
    }

private:
    struct Row {
        QByteArray text;
        spdlog::level::level_enum level;
    };
    std::deque<Row> rows_;
};

// Sizes every row of the log view as its widest line so far, so the view, which measures one
// row for all, scrolls sideways far enough for the longest line.
class LogLineDelegate final : public QStyledItemDelegate {
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Widens the rows to fit `width` pixels of text if that is more than they fit now.
    void fit(int width);
    int widest() const { return widest_; }
    void reset();

private:
    int widest_ = 0;
};

// The log view: a level selector that sets the level of the whole process, "Limpar",
// "Exportar…" and a read-only list of lines coloured by level, whose selected lines "Copiar"
// (Ctrl+C or the context menu) puts on the clipboard.
class LogsTab : public QWidget {
    Q_OBJECT

public:
    // Attaches a new GuiLogHandler to every logger, sets the process-wide level to INFO and
    // appends the handler to `handlers`.
    LogsTab(QWidget* parent, LogHandlerList& handlers, Dialogs& dialogs);
    ~LogsTab() override;

    // Appends the lines the handler holds (GUI thread). The view follows the new lines only when
    // it was showing the end; a reader who scrolled up keeps the same lines in sight, and the
    // user's selection is kept.
    void append_pending();
    // Puts the selected lines, in order and each ended by a line break, on the clipboard.
    void copy_selection();

    void on_level_change();
    void clear_log();
    void export_log();

    QListView* lines_view() const { return view_; }
    const LogLines& lines() const { return *lines_; }
    QAction* copy_action() const { return copy_action_; }
    QComboBox* level_selector() const { return level_box_; }
    QPushButton* clear_button() const { return clear_button_; }
    QPushButton* export_button() const { return export_button_; }
    const std::shared_ptr<GuiLogHandler>& handler() const { return handler_; }

private:
    Dialogs& dialogs_;
    QComboBox* level_box_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QPushButton* export_button_ = nullptr;
    LogLines* lines_ = nullptr;
    LogLineDelegate* delegate_ = nullptr;
    QListView* view_ = nullptr;
    QAction* copy_action_ = nullptr;
    QAction* select_all_action_ = nullptr;
    std::shared_ptr<GuiLogHandler> handler_;
};

// The mark (lower-case level name) and its colour name for a level.
const char* log_level_mark(spdlog::level::level_enum level);
const char* log_level_colour(spdlog::level::level_enum level);

// The first of Menlo 10, Courier New 9 and DejaVu Sans Mono 10 that is installed; Menlo 10 (left
// to the toolkit's substitution) when none is.
QFont choose_log_font(const QStringList& installed_families);

// The text with the platform's own line ends (CR LF on Windows, LF elsewhere).
QByteArray with_platform_line_ends(const QString& text);

}  // namespace quorvel
