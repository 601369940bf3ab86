#include "core/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/ostream_sink.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <regex>
#include <sstream>
#include <stdexcept>

using namespace quorvel;

namespace {

// Captures what the process writes to its standard error stream while alive.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(fileno(stderr));
        dup2(fileno(file_), fileno(stderr));
    }
    std::string finish() {
        std::fflush(stderr);
        dup2(saved_, fileno(stderr));
        close(saved_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fclose(file_);
        return out;
    }

private:
    FILE* file_;
    int saved_;
};

TEST(Logging, LevelNamesAndAliases) {
    const std::pair<const char*, spdlog::level::level_enum> cases[] = {
        {"debug", spdlog::level::debug},    {"INFO", spdlog::level::info},
        {"Warning", spdlog::level::warn},   {"warn", spdlog::level::warn},
        {"error", spdlog::level::err},      {"critical", spdlog::level::critical},
        {"FATAL", spdlog::level::critical}, {"notset", spdlog::level::trace},
        {"verbose", spdlog::level::info},   {"", spdlog::level::info},
    };
    for (const auto& [name, level] : cases) {
        EXPECT_EQ(logging::level_from_name(name), level) << name;
    }
    EXPECT_EQ(logging::level_name(spdlog::level::warn), "WARNING");
    EXPECT_EQ(logging::level_name(spdlog::level::critical), "CRITICAL");
    EXPECT_EQ(logging::level_name(spdlog::level::err), "ERROR");
}

TEST(Logging, ConsoleLineFormat) {
    const spdlog::details::log_msg msg("quorvel.server.handler", spdlog::level::warn,
                                       "cors.rejected origin=https://evil.example");
    const std::string line = logging::format_console_line(msg);
    EXPECT_TRUE(std::regex_match(
        line, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]  WARNING   quorvel\\.server\\.handler "
                         "— cors\\.rejected origin=https://evil\\.example")))
        << line;
    const spdlog::details::log_msg info("quorvel.main", spdlog::level::info, "quorvel.starting");
    EXPECT_NE(
        logging::format_console_line(info).find("  INFO      quorvel.main — quorvel.starting"),
        std::string::npos);
}

// One test walks the life of the process-wide set-up, since it is global state.
TEST(Logging, BeforeSetupOnlyBareWarningsThenConsoleLinesAtTheConfiguredLevel) {
    auto log = logging::get("quorvel.test.lifecycle");
    {
        StderrCapture capture;
        log->info("not shown before set-up");
        log->warn("config.load_error: {}", "bad port");
        const std::string out = capture.finish();
        EXPECT_EQ(out, "config.load_error: bad port\n");
    }
    {
        StderrCapture capture;
        logging::setup_logging("debug");
        log->debug("visible debug {}", logging::bool_text(true));
        logging::set_level(spdlog::level::info);
        log->debug("hidden debug");
        auto late = logging::get("quorvel.test.created_later");
        late->debug("hidden too");
        late->info("late info");
        // Lines below WARNING are written in batches; a warning is written at once, with them.
        late->warn("a warning");
        const std::string out = capture.finish();
        EXPECT_NE(out.find("  DEBUG     quorvel.test.lifecycle — visible debug True\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
        EXPECT_NE(out.find("  INFO      quorvel.test.created_later — late info\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("late info\n"), std::string::npos);
        EXPECT_LT(out.find("late info\n"), out.find("a warning\n")) << out;
    }
    {
        StderrCapture capture;
        logging::setup_logging("nonsense");
        EXPECT_EQ(logging::current_level(), spdlog::level::info);
        log->debug("hidden");
        capture.finish();
    }
}

TEST(Logging, ExtraSinkReceivesRecordsUntilRemoved) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%n %v");
    logging::add_sink(sink);
    logging::get("quorvel.test.sink")->warn("first");
    logging::remove_sink(sink);
    logging::get("quorvel.test.sink")->warn("second");
    // spdlog ends a formatted line with the platform's own line end.
    EXPECT_EQ(out.str(), "quorvel.test.sink first" SPDLOG_EOL);
}

TEST(Logging, TraceNamesTypeMessageAndNestedCauses) {
    try {
        try {
            throw std::out_of_range("inner detail");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer failure"));
        }
    } catch (const std::exception& e) {
        const std::string trace = logging::format_trace(e);
        EXPECT_NE(trace.find("runtime_error"), std::string::npos) << trace;
        EXPECT_NE(trace.find("outer failure"), std::string::npos);
        EXPECT_NE(trace.find("\ncaused by std::out_of_range: inner detail"), std::string::npos)
            << trace;
        EXPECT_EQ(
            logging::with_trace("app.loader_close_failed", e).rfind("app.loader_close_failed\n", 0),
            0u);
    }
}

}  // namespace
