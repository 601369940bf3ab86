#include "core/logging.hpp"

#include "core/time_text.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace quorvel::logging {
namespace {

// Writes the bare message of warnings and worse while logging has not been set up yet, so a
// problem met while reading the configuration still reaches the terminal.
class BareStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level < spdlog::level::warn) {
            return;
        }
        std::string line(msg.payload.data(), msg.payload.size());
        line.push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

// Console lines are written in batches: a write per line would cost a system call on every
// request the service answers. Warnings and worse are written at once, everything else within
// CONSOLE_FLUSH_INTERVAL (a background flusher) and at exit.
constexpr std::chrono::milliseconds CONSOLE_FLUSH_INTERVAL{100};
constexpr std::size_t CONSOLE_BUFFER_LIMIT = 64 * 1024;

class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        pending_ += format_console_line(msg);
        pending_.push_back('\n');
        if (msg.level >= spdlog::level::warn || pending_.size() >= CONSOLE_BUFFER_LIMIT) {
            flush_();
        }
    }
    void flush_() override {
        if (!pending_.empty()) {
            std::fwrite(pending_.data(), 1, pending_.size(), stderr);
            pending_.clear();
        }
        std::fflush(stderr);
    }

private:
    std::string pending_;
};

// Flushes the console every CONSOLE_FLUSH_INTERVAL for as long as it is the console in use.
void start_console_flusher(const std::weak_ptr<spdlog::sinks::sink>& console) {
    std::thread([console] {
        for (;;) {
            std::this_thread::sleep_for(CONSOLE_FLUSH_INTERVAL);
            const auto sink = console.lock();
            if (!sink) {
                return;
            }
            sink->flush();
        }
    }).detach();
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist =
        std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::sink_ptr console = std::make_shared<BareStderrSink>();
    spdlog::level::level_enum level = spdlog::level::info;

    Registry() { dist->add_sink(console); }
};

Registry& registry() {
    static Registry* instance =
        new Registry();  // lives until exit: loggers may log during teardown
    return *instance;
}

std::string demangled_type_name(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && readable) ? readable : mangled;
    std::free(readable);
    return name;
}

void append_trace(std::string& out, const std::exception& error, int depth) {
    if (depth > 0) {
        out += "\ncaused by ";
    }
    out += demangled_type_name(error);
    out += ": ";
    out += error.what();
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        append_trace(out, cause, depth + 1);
    } catch (...) {
        out += "\ncaused by an exception of unknown type";
    }
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    auto logger = std::make_shared<spdlog::logger>(name, reg.dist);
    logger->set_level(reg.level);
    logger->flush_on(spdlog::level::warn);
    spdlog::register_logger(logger);
    return logger;
}

void setup_logging(const std::string& level_str) {
    Registry& reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        auto console = std::make_shared<ConsoleSink>();
        reg.dist->remove_sink(reg.console);
        reg.dist->add_sink(console);
        reg.console = console;
        start_console_flusher(console);
    }
    static const bool flush_at_exit = [] {
        return std::atexit([] {
                   Registry& at_exit = registry();
                   std::lock_guard lock(at_exit.mutex);
                   at_exit.console->flush();
               }) == 0;
    }();
    (void)flush_at_exit;
    set_level(level_from_name(level_str));
}

spdlog::level::level_enum level_from_name(std::string_view name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "DEBUG") return spdlog::level::debug;
    if (upper == "INFO") return spdlog::level::info;
    if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
    if (upper == "ERROR") return spdlog::level::err;
    if (upper == "CRITICAL" || upper == "FATAL") return spdlog::level::critical;
    if (upper == "NOTSET") return spdlog::level::trace;
    return spdlog::level::info;
}

void set_level(spdlog::level::level_enum level) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.level = level;
    spdlog::apply_all(
        [level](const std::shared_ptr<spdlog::logger>& logger) { logger->set_level(level); });
}

spdlog::level::level_enum current_level() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.level;
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

void add_sink(const spdlog::sink_ptr& sink) {
    registry().dist->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
    registry().dist->remove_sink(sink);
}

std::string local_clock_text(spdlog::log_clock::time_point when) {
    const std::time_t seconds = spdlog::log_clock::to_time_t(when);
    const std::tm local = local_calendar(seconds);
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string format_console_line(const spdlog::details::log_msg& msg) {
    return fmt::format("{}  {:<8}  {} — {}", local_clock_text(msg.time), level_name(msg.level),
                       std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                       std::string_view(msg.payload.data(), msg.payload.size()));
}

std::string format_trace(const std::exception& error) {
    std::string out;
    append_trace(out, error, 0);
    return out;
}

std::string format_trace(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return format_trace(e);
    } catch (...) {
        return "exception of unknown type";
    }
}

std::string with_trace(std::string_view message, const std::exception& error) {
    return fmt::format("{}\n{}", message, format_trace(error));
}

std::string with_trace(std::string_view message, const std::exception_ptr& error) {
    return fmt::format("{}\n{}", message, format_trace(error));
}

bool RefusalLog::admit(const std::shared_ptr<spdlog::logger>& logger, std::string_view key,
                       spdlog::level::level_enum level) {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    auto found = kinds_.find(key);
    if (found == kinds_.end()) {
        kinds_.emplace(std::string(key), Kind{logger, level, now, 0});
        return true;
    }
    Kind& kind = found->second;
    const bool quiet_for_long = now - kind.last_line >= INTERVAL;
    if (kind.suppressed == 0 && quiet_for_long) {
        kind.last_line = now;
        return true;
    }
    ++kind.suppressed;
    if (quiet_for_long) {
        summarise(found->first, kind, now);
    }
    return false;
}

void RefusalLog::flush_due() {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    for (auto& [key, kind] : kinds_) {
        if (kind.suppressed > 0 && now - kind.last_line >= INTERVAL) {
            summarise(key, kind, now);
        }
    }
}

void RefusalLog::flush_all() {
    const Clock::time_point now = now_();
    std::lock_guard lock(mutex_);
    for (auto& [key, kind] : kinds_) {
        if (kind.suppressed > 0) {
            summarise(key, kind, now);
        }
    }
}

void RefusalLog::summarise(const std::string& key, Kind& kind, Clock::time_point now) {
    kind.logger->log(kind.level, "{} suppressed={}", key, kind.suppressed);
    kind.suppressed = 0;
    kind.last_line = now;
}

}  // namespace quorvel::logging
