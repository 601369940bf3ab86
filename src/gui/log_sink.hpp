#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QObject;

namespace quorvel {

// The view keeps this many of the latest lines; older ones leave it (and "Exportar…" writes what
// is kept).
inline constexpr int MAX_LOG_LINES = 5000;

// A log sink that formats each record on the thread that logs it and posts one call to the GUI
// thread, where the view takes the waiting lines. Posting never blocks; lines logged once the view
// is gone are dropped.
class GuiLogHandler final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // `on_lines` runs on `receiver`'s thread when lines wait; it is not called once `receiver` is
    // gone or detach() has run.
    GuiLogHandler(QObject* receiver, std::function<void()> on_lines);

    // "HH:MM:SS  LEVEL     message" (local time, level padded to 8) and a final line break; a
    // failure trace carried by the message stays on the lines below it.
    static std::string format_line(const spdlog::details::log_msg& msg);

    // Stops posting; called by the view before it is destroyed.
    void detach();

    struct Line {
        std::string text;  // as format_line made it, UTF-8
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
    QObject* receiver_;  // alive while non-null
    std::function<void()> on_lines_;
    std::deque<Line> pending_;
    bool posted_ = false;
};

using LogHandlerList = std::vector<std::shared_ptr<GuiLogHandler>>;

}  // namespace quorvel
