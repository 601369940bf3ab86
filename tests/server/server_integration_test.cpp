// The real server on a free loopback port, spoken to in raw HTTP over TCP.

#include "server/server.hpp"

#include "server_test_support.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A port that nothing listens on right now (bound to 0, read back and released).
unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

bool ipv6_loopback_available() {
    asio::io_context io;
    tcp::acceptor probe(io);
    boost::system::error_code error;
    probe.open(tcp::v6(), error);
    if (!error) {
        probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), error);
    }
    return !error;
}

// Captures what the process writes to its standard error stream while alive.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(fileno(stderr));
        ::dup2(fileno(file_), fileno(stderr));
    }
    ~StderrCapture() {
        if (file_) finish();
    }
    std::string finish() {
        std::fflush(stderr);
        ::dup2(saved_, fileno(stderr));
        ::close(saved_);
        std::rewind(file_);
        std::string out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return out;
    }

private:
    FILE* file_ = nullptr;
    int saved_ = -1;
};

// Every line of the server's loggers.
std::vector<std::string> server_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
        if (r.logger.rfind("quorvel.server.", 0) == 0) out.push_back(r.message);
    }
    return out;
}

class ServerTest : public ::testing::Test {
protected:
    std::unique_ptr<AgentState> cfg = make_test_config();
    LogCapture logs;
};

struct WireCase {
    const char* name;
    std::string request;
    int status;
    bool json;  // a JSON answer with CORS headers; otherwise the parser's HTML page
};

TEST_F(ServerTest, AnswersEveryKindOfRequestAndClosesTheConnection) {
    RunningServer server(*cfg);
    std::string many_headers = "GET /health HTTP/1.0\r\n";
    for (int i = 0; i <= 100; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
    const WireCase cases[] = {
        {"health", allowed_request("GET", "/health"), 200, true},
        {"certificates", allowed_request("GET", "/certificates"), 200, true},
        {"preflight", allowed_request("OPTIONS", "/sign"), 204, false},
        {"missing origin", "GET /health HTTP/1.0\r\n\r\n", 403, true},
        {"unlisted origin", "GET /health HTTP/1.0\r\nOrigin: https://evil.example\r\n\r\n", 403,
         true},
        {"unknown path", allowed_request("GET", "/nothing"), 404, true},
        {"POST on a GET path", allowed_request("POST", "/health", "{}"), 404, true},
        {"other method", "PUT /sign HTTP/1.0\r\n\r\n", 501, false},
        {"malformed request line", "GET /health\r\n\r\n", 400, false},
        {"malformed version", "GET /health HTTP/one\r\n\r\n", 400, false},
        {"version 2", "GET /health HTTP/2.0\r\n\r\n", 505, false},
        {"long request line", "GET /" + std::string(10000, 'x') + " HTTP/1.0\r\n\r\n", 414, false},
        {"long header line", "GET /health HTTP/1.0\r\nX: " + std::string(10000, 'x') + "\r\n\r\n",
         431, false},
        {"too many headers", many_headers + "\r\n", 431, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // read_response returns only once the server has closed the connection.
        const HttpResponse r = http_exchange(server.port(), c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.complete);
        EXPECT_FALSE(r.reset);
        EXPECT_EQ(r.status_line.substr(0, 9), "HTTP/1.0 ");
        if (c.json) {
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
            EXPECT_FALSE(r.header("Connection").has_value());
        } else if (c.status != 204) {
            EXPECT_EQ(r.header("Connection"), "close");
            EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
            EXPECT_FALSE(r.header("Access-Control-Allow-Methods").has_value());
            EXPECT_FALSE(r.header("Access-Control-Allow-Origin").has_value());
        }
    }
}

TEST_F(ServerTest, StartAndStopAreLoggedAndTheStopFlagEndsAnIdleLoopWithinAboutASecond) {
    auto server = std::make_unique<RunningServer>(*cfg);
    const unsigned short port = server->port();
    EXPECT_EQ(http_exchange(port, allowed_request("GET", "/health")).status, 200);
    const auto took = server->stop();
    EXPECT_LT(took, 3s);  // the loop reads the flag at least once a second
    const auto records = logs.records();
    std::vector<std::string> loop_lines;
    for (const auto& r : records) {
        if (r.logger == "quorvel.server.server") loop_lines.push_back(r.message);
    }
    EXPECT_EQ(loop_lines,
              (std::vector<std::string>{
                  "quorvel HTTP server started http://127.0.0.1:" + std::to_string(port),
                  "quorvel HTTP server stopped"}));
    EXPECT_EQ(server->failure(), nullptr);
    // The socket is closed: nothing accepts connections any more.
    EXPECT_THROW(RawClient("127.0.0.1", port), std::system_error);
}

TEST_F(ServerTest, ASecondRequestOnTheSameConnectionIsNeverRead) {
    RunningServer server(*cfg);
    const std::string one = allowed_request("GET", "/health");
    const HttpResponse r = http_exchange(server.port(), one + one);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.find("HTTP/1.0"), std::string::npos);  // nothing after the first answer
    EXPECT_EQ(logs.starting_with("http.access").size(), 1u);
}

TEST_F(ServerTest, RefusedRequestBodyIsReadBeforeThe403IsSent) {
    // A long stall bound, so that the only thing that can release the answer is the rest of the
    // body.
    RunningServer server(*cfg, "127.0.0.1", test_limits(10s));
    RawClient client("127.0.0.1", server.port());
    client.send(
        "POST /sign HTTP/1.0\r\nOrigin: https://evil.example\r\nContent-Length: 1000\r\n\r\n");
    client.send(std::string(500, 'a'));
    EXPECT_FALSE(client.readable_within(300ms));  // still draining: no answer yet
    client.send(std::string(500, 'b'));
    const HttpResponse r = client.read_response();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error": "FORBIDDEN", "message": "Origem não autorizada."})");
    EXPECT_FALSE(r.reset);  // all of the body was read, so the close is a clean one
}

TEST_F(ServerTest, AStalledClientIsCutOffWhileOthersAreServed) {
    struct Case {
        const char* name;
        std::string partial;  // what the stalled client sends before going quiet
        int status;           // 0: no answer at all
        const char* log_line;
    };
    const Case cases[] = {
        {"sends nothing", "", 0,
         "http.server format=Request timed out: {} args=('no request head within 300 ms')"},
        {"stops inside the request line", "GET /hea", 0,
         "http.server format=Request timed out: {} args=('no request head within 300 ms')"},
        {"stops inside the headers", "GET /health HTTP/1.0\r\nOrigin: https://app", 0,
         "http.server format=Request timed out: {} args=('no request head within 300 ms')"},
        {"stops inside a sign body",
         std::string("POST /sign HTTP/1.0\r\nOrigin: ") + TEST_ORIGIN +
             "\r\nContent-Length: 100\r\n\r\n{\"doc",
         500, "sign.unexpected_error request_id="},
        {"stops inside a refused body",
         "POST /sign HTTP/1.0\r\nOrigin: https://evil.example\r\nContent-Length: 100\r\n\r\n{\"doc",
         403, "http.response summary=api_error status=403 error=FORBIDDEN"},
    };
    RunningServer server(*cfg);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        RawClient stalled("127.0.0.1", server.port());
        if (!c.partial.empty()) stalled.send(c.partial);
        RawClient next("127.0.0.1", server.port());
        next.send(allowed_request("GET", "/health"));
        const HttpResponse served = next.read_response();
        EXPECT_EQ(served.status, 200);
        const HttpResponse cut = stalled.read_response();
        EXPECT_EQ(cut.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(cut.raw, "");
        }
        bool logged = false;
        for (const auto& line : logs.messages(HANDLER_LOGGER)) {
            logged = logged || line.rfind(c.log_line, 0) == 0;
        }
        EXPECT_TRUE(logged) << c.log_line;
    }
}

TEST_F(ServerTest, ListensOnTheIpv6LoopbackForItsHost) {
    if (!ipv6_loopback_available()) {
        GTEST_SKIP() << "this machine has no usable ::1";
    }
    RunningServer server(*cfg, "::1");
    const HttpResponse r = http_exchange(server.port(), allowed_request("GET", "/health"), "::1");
    EXPECT_EQ(r.status, 200);
    EXPECT_THROW(RawClient("127.0.0.1", server.port()), std::system_error);
    EXPECT_EQ(logs.starting_with("quorvel HTTP server started").at(0),
              "quorvel HTTP server started http://::1:" + std::to_string(server.port()));
}

TEST_F(ServerTest, LocalhostListensOnTheIpv4Loopback) {
    RunningServer server(*cfg, "localhost");
    EXPECT_EQ(http_exchange(server.port(), allowed_request("GET", "/health"), "127.0.0.1").status,
              200);
    if (ipv6_loopback_available()) {
        EXPECT_THROW(RawClient("::1", server.port()), std::system_error);
    }
}

TEST_F(ServerTest, RefusesHostsOutsideTheLoopbackNamesWithoutBinding) {
    const unsigned short port = free_port();
    for (const std::string host : {"0.0.0.0", "LOCALHOST", "Localhost", "::", "127.0.0.2", "",
                                   " 127.0.0.1", "example.com", "[::1]"}) {
        SCOPED_TRACE(host);
        StopFlag stop{false};
        bool listening = false;
        try {
            run_server(host, port, *cfg, stop, std::chrono::system_clock::now(), test_limits(),
                       [&](unsigned short) { listening = true; });
            ADD_FAILURE() << "the server ran";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(
                std::string(e.what()),
                "Endereço de bind não permitido: '" + host +
                    "'. O servidor só pode escutar em interfaces de loopback (127.0.0.1 ou ::1).");
        }
        EXPECT_FALSE(listening);
        // Nothing was bound: the port is still free to listen on.
        EXPECT_THROW(RawClient("127.0.0.1", port), std::system_error);
    }
    EXPECT_TRUE(server_lines(logs).empty());
}

TEST_F(ServerTest, APortInUseEndsTheServerWithTheSystemError) {
    asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                         /*reuse_addr=*/false);
    StopFlag stop{false};
    try {
        run_server("127.0.0.1", holder.local_endpoint().port(), *cfg, stop,
                   std::chrono::system_clock::now());
        ADD_FAILURE() << "the server ran";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::address_in_use) << e.what();
    }
    EXPECT_TRUE(server_lines(logs).empty());  // neither started nor stopped
    // The window learns why: the port's number and that another program holds it.
    const ServiceStatus::Snapshot status = cfg->service_status.snapshot();
    EXPECT_EQ(status.state, ServiceStatus::State::stopped);
    EXPECT_EQ(status.reason, "porta " + std::to_string(holder.local_endpoint().port()) +
                                 " em uso por outro programa");
}

TEST_F(ServerTest, TheServiceStatusSaysListeningOnlyOnceTheSocketListens) {
    EXPECT_EQ(cfg->service_status.snapshot().state, ServiceStatus::State::starting);
    {
        RunningServer server(*cfg);
        const ServiceStatus::Snapshot status = cfg->service_status.snapshot();
        EXPECT_EQ(status.state, ServiceStatus::State::listening);
        EXPECT_EQ(status.port, server.port());
    }
    StopFlag stop{false};
    EXPECT_THROW(run_server("0.0.0.0", 0, *cfg, stop, std::chrono::system_clock::now()),
                 std::runtime_error);
    EXPECT_EQ(cfg->service_status.snapshot().state, ServiceStatus::State::stopped);
    EXPECT_EQ(cfg->service_status.snapshot().reason, "endereço 0.0.0.0 não permitido");
}

TEST(ListenFailureText, NamesThePortOrTheAddress) {
    EXPECT_EQ(listen_failure_text(boost::asio::error::address_in_use, "127.0.0.1", 65432),
              "porta 65432 em uso por outro programa");
    EXPECT_EQ(listen_failure_text(boost::asio::error::access_denied, "127.0.0.1", 80),
              "endereço 127.0.0.1:80 recusado pelo sistema");
    EXPECT_EQ(listen_failure_text(
                  boost::system::errc::make_error_code(boost::system::errc::address_not_available),
                  "::1", 65432),
              "endereço ::1:65432 recusado pelo sistema");
}

// Another program asking for address reuse still cannot bind the service's port and take its
// connections (on Windows SO_REUSEADDR alone would let it; the service binds exclusively).
TEST_F(ServerTest, AnotherSocketCannotShareTheServicePort) {
    RunningServer server(*cfg);
    asio::io_context io;
    tcp::acceptor intruder(io);
    intruder.open(tcp::v4());
    intruder.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code error;
    intruder.bind(tcp::endpoint(asio::ip::address_v4::loopback(), server.port()), error);
    EXPECT_TRUE(error) << "a second socket was bound to the service's port " << server.port();
    const HttpResponse r = http_exchange(server.port(), allowed_request("GET", "/health"));
    EXPECT_EQ(r.status, 200) << r.raw;
}

TEST_F(ServerTest, AHandlerFailureGoesToStandardErrorAndOnlyCostsThatConnection) {
    // A signer without a certificate cannot be described: /certificates fails inside the handler.
    cfg->set_active_signer(std::make_shared<TestSigner>());
    RunningServer server(*cfg);
    StderrCapture err;
    const HttpResponse failed =
        http_exchange(server.port(), allowed_request("GET", "/certificates"));
    const HttpResponse next = http_exchange(server.port(), allowed_request("GET", "/health"));
    const std::string written = err.finish();
    EXPECT_EQ(failed.raw, "");
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(
        std::regex_search(written, std::regex(R"(request from 127\.0\.0\.1:\d+\n.*runtime_error)")))
        << written;
    for (const auto& line : logs.messages(HANDLER_LOGGER)) {
        EXPECT_EQ(line.find("holds no certificate"), std::string::npos) << line;
    }
}

}  // namespace

TEST_F(ServerTest, AllowListReplacedWhileServingAppliesFromTheNextRequest) {
    RunningServer server(*cfg);
    const std::string added = "https://novo.example";
    const auto from = [](const std::string& origin) {
        return "GET /health HTTP/1.0\r\nOrigin: " + origin + "\r\n\r\n";
    };
    const std::vector<std::string> without = merge_allowed_origins({TEST_ORIGIN});
    const std::vector<std::string> with = merge_allowed_origins({TEST_ORIGIN, added});

    EXPECT_EQ(http_exchange(server.port(), from(added)).status, 403);
    cfg->server.allowed_origins.set(with);
    HttpResponse allowed = http_exchange(server.port(), from(added));
    EXPECT_EQ(allowed.status, 200);
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), added);
    cfg->server.allowed_origins.set(without);
    EXPECT_EQ(http_exchange(server.port(), from(added)).status, 403);

    // Clients keep asking while the list changes under them: every answer is whole and agrees
    // with itself (allowed with the CORS origin, or refused without it), and an origin that
    // stays on the list is never refused.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::string> faults;
    std::mutex faults_mutex;
    auto client = [&](const std::string& origin, bool always_allowed) {
        while (!done) {
            const HttpResponse r = http_exchange(server.port(), from(origin));
            std::string fault;
            if (!r.complete) {
                fault = "incomplete answer";
            } else if (r.status == 200) {
                if (r.header("Access-Control-Allow-Origin") != origin) {
                    fault = "200 without its CORS origin";
                }
            } else if (r.status == 403 && !always_allowed) {
                if (r.header("Access-Control-Allow-Origin") ||
                    r.body.find("Origem não autorizada.") == std::string::npos) {
                    fault = "403 that is not the origin refusal: " + r.body;
                }
            } else {
                fault = "status " + std::to_string(r.status);
            }
            if (!fault.empty()) {
                const std::lock_guard lock(faults_mutex);
                faults.push_back(origin + ": " + fault);
            }
            ++answered;
        }
    };
    std::vector<std::thread> clients;
    clients.emplace_back(client, added, false);
    clients.emplace_back(client, added, false);
    clients.emplace_back(client, std::string(TEST_ORIGIN), true);
    for (int round = 0; round < 400 || answered < 60; ++round) {
        cfg->server.allowed_origins.set(round % 2 == 0 ? with : without);
        std::this_thread::yield();
    }
    done = true;
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(faults, std::vector<std::string>{});

    cfg->server.allowed_origins.set(with);
    EXPECT_EQ(http_exchange(server.port(), from(added)).status, 200);
    EXPECT_EQ(server.failure(), nullptr);
}
