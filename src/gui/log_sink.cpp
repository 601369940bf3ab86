#include "gui/log_sink.hpp"

#include "core/logging.hpp"

#include <fmt/format.h>

#include <QMetaObject>
#include <QObject>

#include <iterator>
#include <string_view>
#include <utility>

namespace quorvel {

GuiLogHandler::GuiLogHandler(QObject* receiver, std::function<void()> on_lines)
    : receiver_(receiver), on_lines_(std::move(on_lines)) {}

std::string GuiLogHandler::format_line(const spdlog::details::log_msg& msg) {
    return fmt::format("{}  {:<8}  {}\n", logging::local_clock_text(msg.time),
                       logging::level_name(msg.level),
                       std::string_view(msg.payload.data(), msg.payload.size()));
}

void GuiLogHandler::detach() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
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
    if (!receiver_) {
        return;
    }
    pending_.push_back({format_line(msg), msg.level});
    if (pending_.size() > static_cast<std::size_t>(MAX_LOG_LINES)) {
        pending_.pop_front();
    }
    if (!posted_) {
        posted_ = true;
        QMetaObject::invokeMethod(receiver_, on_lines_, Qt::QueuedConnection);
    }
}

}  // namespace quorvel
