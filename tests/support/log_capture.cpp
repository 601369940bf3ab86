#include "support/log_capture.hpp"

#include "core/logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace quorvel::test {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> copy() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back(LogRecord{std::string(msg.logger_name.data(), msg.logger_name.size()),
                                     msg.level,
                                     std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    logging::add_sink(sink_);
}

LogCapture::~LogCapture() {
    logging::remove_sink(sink_);
}

std::vector<LogRecord> LogCapture::records() const {
    return sink_->copy();
}

std::vector<std::string> LogCapture::messages(const std::string& logger) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
        if (r.logger == logger) {
            out.push_back(r.message);
        }
    }
    return out;
}

std::vector<std::string> LogCapture::starting_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
        if (std::string_view(r.message).substr(0, prefix.size()) == prefix) {
            out.push_back(r.message);
        }
    }
    return out;
}

bool LogCapture::contains(const std::string& logger, spdlog::level::level_enum level,
                          const std::string& message) const {
    for (const auto& r : records()) {
        if (r.logger == logger && r.level == level && r.message == message) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear() {
    sink_->clear();
}

}  // namespace quorvel::test
