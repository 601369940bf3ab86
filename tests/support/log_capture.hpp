#pragma once

#include <spdlog/common.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

struct LogRecord {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
};

// Keeps every record that passes the process-wide level while it exists (a sink attached to the
// application's logging).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Messages of one logger, in order.
    std::vector<std::string> messages(const std::string& logger) const;
    // Messages that begin with `prefix`, in order.
    std::vector<std::string> starting_with(std::string_view prefix) const;
    bool contains(const std::string& logger, spdlog::level::level_enum level,
                  const std::string& message) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace quorvel::test
