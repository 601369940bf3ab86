#pragma once

// Helpers shared by the server tests: a log sink that keeps records, a raw HTTP/1.0 client over
// TCP, a server running on its own thread on a free loopback port, and a scriptable signer.

#include "crypto/signer.hpp"
#include "server/server.hpp"
#include "state/agent_state.hpp"
#include "support/log_capture.hpp"
#include "support/test_signer.hpp"

#include <spdlog/common.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::test {

inline constexpr const char* TEST_ORIGIN = "https://app.example";

// Messages of the request handling logger are read with
// capture.messages(HANDLER_LOGGER).
inline constexpr const char* HANDLER_LOGGER = "quorvel.server.handler";

struct HttpResponse {
    std::string raw;
    bool complete = false;  // a status line, headers and the announced body arrived
    bool reset = false;     // the connection ended with a reset instead of a clean close
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

// How many threads this process has now; nullopt where the system does not tell (not Linux).
// A thread is started and joined first: a sanitizer starts a helper thread of its own along with
// the process's first thread, which would otherwise be counted as the caller's.
std::optional<int> thread_count();

// Splits a raw answer into its parts (complete stays false when it is cut short).
HttpResponse parse_response(std::string raw);

// A client connection with a receive bound, so that a broken server fails the test, not hangs it.
class RawClient {
public:
    RawClient(const std::string& host, unsigned short port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view data);
    void shutdown_write();
    // True when something (data or the end of the stream) arrives within `wait`.
    bool readable_within(std::chrono::milliseconds wait);
    // Reads until the server closes the connection.
    HttpResponse read_response();

private:
    int fd_ = -1;
};

// One request on a fresh connection; returns the whole answer.
HttpResponse http_exchange(unsigned short port, std::string_view request,
                           const std::string& host = "127.0.0.1");

// Request text with the given headers (in order) and body; Content-Length is not added.
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body = {});
// A request from the allowed test origin, with Content-Length for the body.
std::string allowed_request(std::string_view method, std::string_view target,
                            std::string_view body = {});

// Polls `done` until it holds or `limit` passes; returns whether it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A test configuration: the companion origin and TEST_ORIGIN are allowed.
std::unique_ptr<AgentState> make_test_config();

// Limits for tests: short bounds on the head and the upload windows.
ServerLimits test_limits(std::chrono::milliseconds stall = std::chrono::milliseconds(300));

// run_server on its own thread; stops it and joins on destruction.
class RunningServer {
public:
    RunningServer(
        AgentState& cfg, const std::string& host = "127.0.0.1", ServerLimits limits = test_limits(),
        std::chrono::system_clock::time_point service_start = std::chrono::system_clock::now());
    ~RunningServer();
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    unsigned short port() const { return port_; }
    // Sets the stop flag and waits for the thread; returns how long that took.
    std::chrono::steady_clock::duration stop();
    // The failure that ended the thread, if any.
    std::exception_ptr failure() const { return failure_; }

private:
    StopFlag stop_{false};
    std::thread thread_;
    unsigned short port_ = 0;
    std::exception_ptr failure_;
};

// Records the requests a confirmer was asked about and answers each at once, as told.
class ScriptedConfirmer {
public:
    explicit ScriptedConfirmer(bool answer = true) : answer_(answer) {}
    void install(AgentState& cfg);
    // The display names asked about, and the whole requests, in order.
    std::vector<std::string> asked() const;
    std::vector<ConfirmationRequest> requests() const;
    void set_answer(bool answer) { answer_ = answer; }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    std::vector<ConfirmationRequest> requests_;
    std::atomic<bool> answer_;
};

}  // namespace quorvel::test
