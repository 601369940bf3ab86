#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <QFont>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QComboBox;
class QPlainTextEdit;
class QPushButton;

namespace quorvel {

class Dialogs;
class LogsTab;

// A log sink that formats each record on the thread that logs it and posts the line to the GUI
// thread, where the logs tab appends it. Posting never blocks; lines posted once the tab is gone
// are dropped.
class GuiLogHandler final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit GuiLogHandler(LogsTab* tab);

    // "HH:MM:SS  LEVEL     message" (local time, level padded to 8) and a final line break; a
    // failure trace carried by the message stays on the lines below it.
    static std::string format_line(const spdlog::details::log_msg& msg);

    // Stops posting; called by the tab before it is destroyed.
    void detach();

    struct Line {
        QString text;
        spdlog::level::level_enum level;
    };
    // The lines logged since the last call, oldest first (GUI thread).
    std::vector<Line> take_pending();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    // All under the sink's lock. Lines wait here for the GUI thread, which takes them all at once
    // when the one posted call runs; when it falls behind a flood of lines, only the newest
    // MAX_LOG_LINES wait (the view keeps no more), so memory stays bounded.
    LogsTab* tab_;  // alive while non-null
    std::deque<Line> pending_;
    bool posted_ = false;
};

using LogHandlerList = std::vector<std::shared_ptr<GuiLogHandler>>;

// The view keeps this many of the latest lines; older ones leave it (and "Exportar…" writes what
// is kept).
inline constexpr int MAX_LOG_LINES = 5000;

// The log view: a level selector that sets the level of the whole process, "Limpar",
// "Exportar…" and a read-only text area coloured by level.
class LogsTab : public QWidget {
    Q_OBJECT

public:
    // Attaches a new GuiLogHandler to every logger, sets the process-wide level to INFO and
    // appends the handler to `handlers`.
    LogsTab(QWidget* parent, LogHandlerList& handlers, Dialogs& dialogs);
    ~LogsTab() override;

    // Appends one formatted line with the mark of its level (GUI thread). The view follows the
    // new line only when it was showing the end; the user's selection is kept.
    void append_line(const QString& line, spdlog::level::level_enum level);
    // Appends the lines the handler holds, following the end as append_line does.
    void append_pending();

    void _on_level_change();
    void _clear();
    void _export();

    QPlainTextEdit* text_area() const { return text_; }
    QComboBox* level_selector() const { return level_box_; }
    QPushButton* clear_button() const { return clear_button_; }
    QPushButton* export_button() const { return export_button_; }
    const std::shared_ptr<GuiLogHandler>& handler() const { return handler_; }

private:
    Dialogs& dialogs_;
    QComboBox* level_box_ = nullptr;
    QPushButton* clear_button_ = nullptr;
    QPushButton* export_button_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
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
