#include "core/logging.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/ostream_sink.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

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

// A refusal log on a clock the test moves by hand, and what it writes.
class RefusalLogTest : public ::testing::Test {
protected:
    using Clock = logging::RefusalLog::Clock;

    Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
    logging::RefusalLog refusals{[this] { return now; }};
    std::shared_ptr<spdlog::logger> server = logging::get("quorvel.test.refusals.server");
    std::shared_ptr<spdlog::logger> handler = logging::get("quorvel.test.refusals.handler");
    test::LogCapture logs;

    // The summary lines written since the last call, as "logger: message".
    std::vector<std::string> take_lines() {
        std::vector<std::string> lines;
        for (const auto& record : logs.records()) {
            EXPECT_EQ(record.level, spdlog::level::warn) << record.message;
            lines.push_back(record.logger + ": " + record.message);
        }
        logs.clear();
        return lines;
    }
};

TEST_F(RefusalLogTest, FirstOfABurstInFullThenOneCountedSummaryASecondPerKind) {
    using std::chrono::milliseconds;
    enum class Step { admit_cors, admit_conn, flush_due, flush_all };
    struct Case {
        int at_ms;  // since the start
        Step step;
        bool written_in_full;  // what admit returns (flushes: unused)
        std::vector<std::string> summaries;
    };
    const std::string cors = "quorvel.test.refusals.handler: cors.rejected suppressed=";
    const std::string conn = "quorvel.test.refusals.server: conn.refused_other_user suppressed=";
    const Case cases[] = {
        {0, Step::admit_cors, true, {}},  // the first ever
        {10, Step::admit_cors, false, {}},
        {20, Step::admit_cors, false, {}},
        {30, Step::admit_conn, true, {}},  // another kind has a burst of its own
        {40, Step::admit_conn, false, {}},
        {999, Step::flush_due, false, {}},              // not a second since either first line
        {1000, Step::admit_cors, false, {cors + "3"}},  // a second on: counted and summarised
        {1010, Step::admit_cors, false, {}},
        {1030, Step::flush_due, false, {conn + "1"}},  // only the kind whose second is over
        {1500, Step::admit_cors, false, {}},
        {2000, Step::flush_due, false, {cors + "2"}},  // the burst has ended: its summary
        {2100, Step::flush_due, false, {}},            // nothing left to say
        {2500, Step::admit_cors, false, {}},  // within a second of the summary: still counted
        {3500, Step::flush_due, false, {cors + "1"}},
        {4600, Step::admit_cors, true, {}},  // quiet for a second: a new burst begins in full
        {4700, Step::admit_conn, true, {}},
        {4800, Step::admit_conn, false, {}},
        {4900, Step::flush_all, false, {conn + "1"}},  // stopping: whatever is counted
        {4950, Step::flush_all, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at_ms);
        now = Clock::time_point() + std::chrono::hours(1) + milliseconds(c.at_ms);
        switch (c.step) {
            case Step::admit_cors:
                EXPECT_EQ(refusals.admit(handler, "cors.rejected"), c.written_in_full);
                break;
            case Step::admit_conn:
                EXPECT_EQ(refusals.admit(server, "conn.refused_other_user"), c.written_in_full);
                break;
            case Step::flush_due:
                refusals.flush_due();
                break;
            case Step::flush_all:
                refusals.flush_all();
                break;
        }
        EXPECT_EQ(take_lines(), c.summaries);
    }
}

TEST_F(RefusalLogTest, AFloodFromManyThreadsIsCountedExactly) {
    constexpr int THREADS = 4;
    constexpr int EACH = 5000;
    std::atomic<int> in_full{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < EACH; ++i) {
                in_full += refusals.admit(server, "conn.refused_other_user") ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(in_full.load(), 1);
    EXPECT_TRUE(take_lines().empty());
    refusals.flush_all();
    EXPECT_EQ(take_lines(),
              std::vector<std::string>{"quorvel.test.refusals.server: conn.refused_other_user "
                                       "suppressed=" +
                                       std::to_string(THREADS * EACH - 1)});
}

}  // namespace
