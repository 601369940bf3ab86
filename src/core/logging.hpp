#pragma once

#include <spdlog/common.h>
#include <spdlog/logger.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::logging {

// Returns the logger with this name ("quorvel.server.handler", ...), creating it on first use.
// Every logger writes to the same set of sinks and obeys the one process-wide level.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Installs the console sink on the standard error stream and sets the level named by
// level_str (case-insensitive; unknown names give INFO). Until it runs, warnings and worse go to
// the standard error stream as the bare message line, and nothing below WARNING is written.
void setup_logging(const std::string& level_str = "info");

// DEBUG, INFO, WARNING (WARN), ERROR, CRITICAL (FATAL), NOTSET (everything passes); else INFO.
spdlog::level::level_enum level_from_name(std::string_view name);

// Sets the level of every logger, present and future.
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum current_level();

// The level names shown to people: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

// Attaches or detaches an extra sink (the window's log view) that receives every record.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// "HH:MM:SS" in local time.
std::string local_clock_text(spdlog::log_clock::time_point when);

// The console line: "HH:MM:SS  LEVEL     logger — message".
std::string format_console_line(const spdlog::details::log_msg& msg);

// A failure's trace. C++ keeps no call stack in an exception, so the trace is the exception's
// type and message followed by each nested cause (std::throw_with_nested), one per line.
std::string format_trace(const std::exception& error);
std::string format_trace(const std::exception_ptr& error);

// A message followed, on the next lines, by the trace of the failure.
std::string with_trace(std::string_view message, const std::exception& error);
// The same for a failure caught as anything (catch (...) with std::current_exception()).
std::string with_trace(std::string_view message, const std::exception_ptr& error);

// Refusals that any caller can provoke at will (a connection of another user, a page of another
// origin), written so that a flood of them cannot flood the log or cost the service a write per
// refusal. Per kind (a log key such as "cors.rejected"): the first refusal of a burst is written
// in full by the caller, the next ones are only counted, and at most once a second a summary line
// "<key> suppressed=<N>" (on the kind's logger, at its level) says how many were not written since
// the kind's previous line. A summary is also written when the burst ends: by flush_due(), which
// the service calls several times a second, or at the latest by flush_all() when it stops.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds INTERVAL{1};

    explicit RefusalLog(std::function<Clock::time_point()> now = Clock::now)
        : now_(std::move(now)) {}

    // Counts one refusal of the kind `key`, written on `logger` at `level`. Returns true when the
    // caller is to write this one in full (and whatever else it logs about it); false when it is
    // counted for a summary instead.
    bool admit(const std::shared_ptr<spdlog::logger>& logger, std::string_view key,
               spdlog::level::level_enum level = spdlog::level::warn);
    // Writes the summary of every kind with refusals not written whose last line is at least
    // INTERVAL old.
    void flush_due();
    // Writes the summary of every kind with refusals not written, however recent its last line.
    void flush_all();

private:
    struct Kind {
        std::shared_ptr<spdlog::logger> logger;
        spdlog::level::level_enum level;
        Clock::time_point last_line;
        unsigned long long suppressed = 0;
    };
    void summarise(const std::string& key, Kind& kind, Clock::time_point now);

    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::map<std::string, Kind, std::less<>> kinds_;
};

// Yes/no values in log messages.
inline const char* bool_text(bool value) {
    return value ? "True" : "False";
}

}  // namespace quorvel::logging
