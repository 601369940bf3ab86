// The service under clients that behave badly or ask too much: nobody waits for anybody, slow
// clients are cut off, and the line of signatures waiting for the user stays bounded.

#include "server/base64.hpp"
#include "server/handler.hpp"

#include "server_test_support.hpp"
#include "support/shell.hpp"
#include "support/test_pki.hpp"

#if !defined(_WIN32)
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string small_sign_request(const std::string& origin) {
    const std::string body =
        std::string(R"({"document_bytes": ")") + base64::encode(as_bytes("doc")) + "\"}";
    return request_text("POST", "/sign",
                        {{"Origin", origin}, {"Content-Length", std::to_string(body.size())}},
                        body);
}

std::string sign_head(const std::string& origin, std::size_t content_length) {
    return request_text("POST", "/sign",
                        {{"Origin", origin}, {"Content-Length", std::to_string(content_length)}});
}

// Keeps every request put to the user, unanswered until the test says so.
class HeldConfirmer {
public:
    void install(AgentState& cfg) {
        cfg.set_confirm_callback([this](const std::shared_ptr<PendingConfirmation>& pending) {
            std::lock_guard lock(mutex_);
            presented_.push_back(pending);
        });
    }
    std::size_t presented() {
        std::lock_guard lock(mutex_);
        return presented_.size();
    }
    std::shared_ptr<PendingConfirmation> at(std::size_t i) {
        std::lock_guard lock(mutex_);
        return presented_.at(i);
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<PendingConfirmation>> presented_;
};

class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() {
        auto issued = TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Assinante"));
        signer = std::make_shared<TestSigner>(std::move(issued));
        cfg->set_active_signer(signer);
        held.install(*cfg);
    }

    void start(ServerLimits limits = test_limits()) {
        server = std::make_unique<RunningServer>(*cfg, "127.0.0.1", limits);
    }

    // The time one request on a fresh connection takes to be answered, and its status.
    std::pair<Clock::duration, int> timed(const std::string& request) {
        const auto began = Clock::now();
        const HttpResponse r = http_exchange(server->port(), request);
        return {Clock::now() - began, r.status};
    }

    std::unique_ptr<AgentState> cfg = make_test_config();
    std::shared_ptr<TestSigner> signer;
    HeldConfirmer held;
    LogCapture logs;
    std::unique_ptr<RunningServer> server;
};

TEST_F(ServiceTest, StatusAndPreflightAreAnsweredAtOnceWhileASignatureWaitsAndAClientTrickles) {
    ServerLimits limits = test_limits();
    limits.upload_window = 30s;  // the trickling client stays connected for the whole test
    start(limits);

    RawClient waiting("127.0.0.1", server->port());
    waiting.send(small_sign_request(TEST_ORIGIN));
    ASSERT_TRUE(eventually([&] { return held.presented() == 1; }));

    RawClient trickling("127.0.0.1", server->port());
    trickling.send(sign_head(TEST_ORIGIN, 1000));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            trickling.send("{");
            std::this_thread::sleep_for(50ms);
        }
    });

    for (const auto& request :
         {allowed_request("GET", "/health"), allowed_request("GET", "/certificates"),
          allowed_request("OPTIONS", "/sign")}) {
        const auto [took, status] = timed(request);
        EXPECT_LT(took, 1s);
        EXPECT_GE(status, 200);
        EXPECT_LT(status, 300);
    }
    done = true;
    trickle.join();
    EXPECT_FALSE(waiting.readable_within(0ms));  // still waiting for the user
}

TEST_F(ServiceTest, ClientsThatConnectAndWaitHoldUpNobodyAndAreServedWhenTheyAsk) {
    start(test_limits(5s));  // time enough for everyone to ask before the head deadline
    // Connected and silent, half a head sent, and gone without a word.
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(std::make_unique<RawClient>("127.0.0.1", server->port()));
    }
    const std::string health = allowed_request("GET", "/health");
    RawClient halfway("127.0.0.1", server->port());
    halfway.send(health.substr(0, 20));
    { RawClient gone("127.0.0.1", server->port()); }

    const auto [took, status] = timed(allowed_request("GET", "/certificates"));
    EXPECT_LT(took, 1s);
    EXPECT_EQ(status, 200);

    // Each one asks in the end, in its own way, and gets its answer.
    halfway.send(health.substr(20));
    for (std::size_t i = 0; i < silent.size(); ++i) {
        silent[i]->send(i % 2 == 0 ? health : allowed_request("OPTIONS", "/sign"));
    }
    const HttpResponse finished = halfway.read_response();
    EXPECT_EQ(finished.status, 200);
    EXPECT_NE(finished.body.find(R"("status": "ok")"), std::string::npos);
    for (std::size_t i = 0; i < silent.size(); ++i) {
        EXPECT_EQ(silent[i]->read_response().status, i % 2 == 0 ? 200 : 204) << i;
    }
    // One access line for each health check: none was answered twice or lost.
    EXPECT_EQ(logs.starting_with("http.access GET /health ").size(), 5u);
}

TEST_F(ServiceTest, AClientUploadingBelowTheRateIsCutOffAndAFastOneIsNot) {
    start();  // windows of 300 ms: at least 19.2 KiB must arrive per window spent waiting

    struct Case {
        const char* name;
        std::string head;
        int status;
        const char* log_start;
    };
    const Case cases[] = {
        {"signature body", sign_head(TEST_ORIGIN, 100000), 500, "sign.unexpected_error"},
        {"refused body being drained", sign_head("https://evil.example", 100000), 403,
         "http.server format=Request timed out: {} args=('upload slower than 65536 bytes/s')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        RawClient slow("127.0.0.1", server->port());
        slow.send(c.head);
        const auto began = Clock::now();
        HttpResponse answer;
        std::atomic<bool> answered{false};
        std::thread reader([&] {
            answer = slow.read_response();
            answered = true;
        });
        for (int i = 0; i < 40 && !answered; ++i) {
            try {
                slow.send("x");
            } catch (const std::exception&) {
                break;  // cut off
            }
            std::this_thread::sleep_for(50ms);
        }
        reader.join();
        EXPECT_EQ(answer.status, c.status);
        EXPECT_LT(Clock::now() - began, 2s);
        bool logged = false;
        for (const auto& line : logs.messages(HANDLER_LOGGER)) {
            logged = logged || line.rfind(c.log_start, 0) == 0;
        }
        EXPECT_TRUE(logged) << c.log_start;
    }

    // Pieces with pauses shorter than a window, each well above the rate, keep the body alive.
    const std::string document(60000, 'a');
    const std::string body =
        std::string(R"({"document_bytes": ")") + base64::encode(as_bytes(document)) + "\"}";
    RawClient steady("127.0.0.1", server->port());
    steady.send(sign_head(TEST_ORIGIN, body.size()));
    for (std::size_t at = 0; at < body.size(); at += 25000) {
        std::this_thread::sleep_for(150ms);
        steady.send(std::string_view(body).substr(at, 25000));
    }
    ASSERT_TRUE(eventually([&] { return held.presented() == 1; }));
    held.at(0)->settle(ConfirmationOutcome::approved);
    EXPECT_EQ(steady.read_response().status, 200);
}

// Many slow uploaders at once, each sending a byte a millisecond: for some of them a byte arrives
// just as their window's deadline fires, the read completes and the connection ends while the
// deadline's handler is still queued. That handler must not touch the ended connection (the
// AddressSanitizer build reports it if it does). Every client is cut off with its answer (or a
// reset, when its last bytes reached a socket the service had just closed), and the service goes
// on serving.
TEST_F(ServiceTest, SlowUploadersCutOffAtTheirDeadlineEndCleanly) {
    ServerLimits limits = test_limits();
    limits.upload_window = 20ms;
    start(limits);

    // Four signature bodies (the most one site may have waiting) and refused bodies being drained.
    constexpr int CLIENTS = 24;
    constexpr int SIGNING = 4;
    std::vector<int> statuses(CLIENTS, -1);
    std::vector<std::thread> clients;
    for (int n = 0; n < CLIENTS; ++n) {
        clients.emplace_back([&, n] {
            RawClient slow("127.0.0.1", server->port());
            slow.send(sign_head(n < SIGNING ? TEST_ORIGIN : "https://evil.example", 100000));
            for (int i = 0; i < 2000 && !slow.readable_within(1ms); ++i) {
                try {
                    slow.send("x");
                } catch (const std::exception&) {
                    break;  // cut off
                }
            }
            statuses[static_cast<std::size_t>(n)] = slow.read_response().status;
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    int answered = 0;
    for (int n = 0; n < CLIENTS; ++n) {
        const int status = statuses[static_cast<std::size_t>(n)];
        EXPECT_TRUE(status == (n < SIGNING ? 500 : 403) || status == 0)
            << "client " << n << ": " << status;
        answered += status != 0 ? 1 : 0;
    }
    EXPECT_GT(answered, CLIENTS / 2);
    EXPECT_EQ(http_exchange(server->port(), allowed_request("GET", "/health")).status, 200);
}

TEST_F(ServiceTest, TheLineHoldsFourRequestsPerOriginAndSixteenInAll) {
    const std::vector<std::string> origins = {TEST_ORIGIN, "https://b.example", "https://c.example",
                                              "https://d.example", "https://e.example"};
    cfg->server.allowed_origins = merge_allowed_origins(origins);
    ServerLimits limits = test_limits();
    limits.upload_window = 30s;
    start(limits);

    // A 429 is decided from the head: the body is never sent.
    const auto refused = [&](const std::string& origin) {
        RawClient client("127.0.0.1", server->port());
        client.send(sign_head(origin, 1000));
        return client.read_response();
    };

    std::vector<std::unique_ptr<RawClient>> waiting;
    const auto ask = [&](const std::string& origin) {
        waiting.push_back(std::make_unique<RawClient>("127.0.0.1", server->port()));
        waiting.back()->send(small_sign_request(origin));
    };
    for (int i = 0; i < 4; ++i) ask(TEST_ORIGIN);
    ASSERT_TRUE(eventually([&] { return cfg->confirmations.waiting() == 4; }));

    const HttpResponse fifth = refused(TEST_ORIGIN);
    EXPECT_EQ(fifth.status, 429);
    EXPECT_TRUE(std::regex_match(
        fifth.body,
        std::regex(
            R"(\{"error": "SIGNATURE_PENDING", "message": "Há assinaturas demais aguardando )"
            R"(confirmação.", "request_id": "[0-9a-f-]{36}"\})")))
        << fifth.body;
    EXPECT_EQ(fifth.header("Access-Control-Allow-Origin"), TEST_ORIGIN);

    for (int o = 1; o < 4; ++o) {
        for (int i = 0; i < 4; ++i) ask(origins[static_cast<std::size_t>(o)]);
    }
    ASSERT_TRUE(eventually([&] { return cfg->confirmations.waiting() == 16; }));
    EXPECT_EQ(refused(origins[4]).status, 429);
    // Refusals are not signature attempts: the statistics stay as they were.
    EXPECT_EQ(cfg->stats.snapshot().first, 0);

    // Once the user answers one, its place is free again.
    ASSERT_TRUE(eventually([&] { return held.presented() == 1; }));
    held.at(0)->settle(ConfirmationOutcome::declined);
    EXPECT_EQ(waiting[0]->read_response().status, 403);
    ask(origins[4]);
    ASSERT_TRUE(eventually([&] { return cfg->confirmations.waiting() == 16; }));
}

TEST_F(ServiceTest, DocumentsWaitingForTheUserHoldAtMost200MiB) {
    const std::vector<std::string> origins = {TEST_ORIGIN, "https://b.example"};
    cfg->server.allowed_origins = merge_allowed_origins(origins);
    ServerLimits limits = test_limits();
    limits.upload_window = 30s;
    start(limits);

    // Five bodies of the largest size announced (3/4 of each counts as document): 187.5 MiB.
    std::vector<std::unique_ptr<RawClient>> announced;
    for (int i = 0; i < 5; ++i) {
        announced.push_back(std::make_unique<RawClient>("127.0.0.1", server->port()));
        announced.back()->send(sign_head(origins[static_cast<std::size_t>(i % 2)], 52428800));
    }
    // Each of them has its place once its head is read; wait until the fifth has one.
    ASSERT_TRUE(eventually([&] {
        RawClient probe("127.0.0.1", server->port());
        probe.send(sign_head(origins[1], 20000000));  // 15 MB more would pass 200 MiB
        return probe.read_response().status == 429;
    }));
    RawClient fits("127.0.0.1", server->port());
    fits.send(sign_head(origins[1], 16000000));  // 12 MB more still fits
    EXPECT_FALSE(fits.readable_within(300ms));   // admitted: the service waits for its body
}

TEST_F(ServiceTest, ARequestWhoseTimeRunsOutIsAnswered403AndLeavesTheLine) {
    ServerLimits limits = test_limits();
    limits.confirm_timeout = 400ms;
    start(limits);
    const auto began = Clock::now();
    const HttpResponse r = http_exchange(server->port(), small_sign_request(TEST_ORIGIN));
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find("SIGNATURE_DECLINED"), std::string::npos);
    EXPECT_GE(Clock::now() - began, 400ms);
    EXPECT_EQ(cfg->confirmations.waiting(), 0u);
    ASSERT_EQ(held.presented(), 1u);
    EXPECT_EQ(held.at(0)->outcome(), ConfirmationOutcome::timed_out);
    EXPECT_EQ(signer->sign_calls, 0);
}

TEST_F(ServiceTest, StoppingDeclinesWhatWaitsAndEndsEveryConnection) {
    ServerLimits limits = test_limits();
    limits.upload_window = 30s;
    start(limits);
    RawClient waiting("127.0.0.1", server->port());
    waiting.send(small_sign_request(TEST_ORIGIN));
    RawClient uploading("127.0.0.1", server->port());
    uploading.send(sign_head(TEST_ORIGIN, 1000));
    ASSERT_TRUE(eventually([&] { return held.presented() == 1; }));

    const auto took = server->stop();
    EXPECT_LT(took, limits.stop_grace + 2s);
    EXPECT_EQ(waiting.read_response().status, 403);
    EXPECT_EQ(held.at(0)->outcome(), ConfirmationOutcome::declined);
    const HttpResponse cut = uploading.read_response();
    EXPECT_TRUE(cut.raw.empty() || cut.status == 500) << cut.raw;
}

TEST_F(ServiceTest, OnlyProgramsOfTheSameUserAreServed) {
    struct Case {
        const char* name;
        std::optional<PeerOwner> owner;
        bool served;
        const char* logged_id;
    };
    const Case cases[] = {
        {"same user", PeerOwner{"1000", true}, true, nullptr},
        {"another user", PeerOwner{"1001", false}, false, "1001"},
        {"owner unknown", std::nullopt, false, "\u2014"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        ServerLimits limits = test_limits();
        limits.peer_owner = [&c](const auto&, const auto&) { return c.owner; };
        start(limits);
        const HttpResponse r = http_exchange(server->port(), allowed_request("GET", "/health"));
        if (c.served) {
            EXPECT_EQ(r.status, 200);
        } else {
            EXPECT_EQ(r.raw, "");  // closed without a word
            EXPECT_TRUE(logs.contains("quorvel.server.server", spdlog::level::warn,
                                      std::string("conn.refused_other_user uid=") + c.logged_id));
        }
        server.reset();
    }
}

// setpriv and another account: Linux only.
#if !defined(_WIN32)
TEST_F(ServiceTest, AClientRunAsAnotherUserIsRefusedByTheRealLookup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can start a client as another user";
    }
    start();
    const std::string request = allowed_request("GET", "/health");
    // The same request from this process's user, then as "nobody".
    EXPECT_EQ(http_exchange(server->port(), request).status, 200);
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server->port()) +
                               " && printf %s " + shell_quote(request) + " >&3 && cat <&3";
    const CommandOutput as_nobody = run_shell(
        "setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c " + shell_quote(script));
    EXPECT_EQ(as_nobody.output.find("HTTP/1.0"), std::string::npos) << as_nobody.output;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    EXPECT_TRUE(eventually([&] {
        return logs.contains("quorvel.server.server", spdlog::level::warn,
                             "conn.refused_other_user uid=" + std::to_string(nobody->pw_uid));
    }));
}

// A client socket bound before it connects, so that the owner lookup can be told its port.
int bound_client(unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::system_error(errno, std::generic_category(), "client socket");
    }
    port = ntohs(address.sin_port);
    return fd;
}

TEST_F(ServiceTest, AnotherUsersFloodOfConnectionsIsLoggedOnceASecondWithItsCount) {
    std::mutex mutex;
    std::set<unsigned short> other_user_ports;
    std::atomic<int> refused{0};
    ServerLimits limits = test_limits();
    limits.peer_owner =
        [&](const auto&, const boost::asio::ip::tcp::endpoint& peer) -> std::optional<PeerOwner> {
        std::lock_guard lock(mutex);
        if (other_user_ports.count(peer.port()) == 0) {
            return PeerOwner{"1000", true};
        }
        ++refused;
        return PeerOwner{"1001", false};
    };
    start(limits);

    constexpr int FLOOD = 400;
    const auto began = Clock::now();
    for (int i = 0; i < FLOOD; ++i) {
        unsigned short port = 0;
        const int fd = bound_client(port);
        {
            std::lock_guard lock(mutex);
            other_user_ports.insert(port);
        }
        sockaddr_in service{};
        service.sin_family = AF_INET;
        service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        service.sin_port = htons(server->port());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&service), sizeof service), 0);
        ::close(fd);
        if (i % 100 == 0) {
            // The user's own client is served in the middle of it.
            EXPECT_EQ(timed(allowed_request("GET", "/health")).second, 200);
        }
    }
    ASSERT_TRUE(eventually([&] { return refused.load() == FLOOD; })) << refused.load();
    server->stop();  // writes the summary of what is still counted
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

    int in_full = 0;
    int summaries = 0;
    long long counted = 0;
    const std::regex summary("conn\\.refused_other_user suppressed=(\\d+)");
    for (const std::string& line : logs.messages("quorvel.server.server")) {
        std::smatch match;
        if (line == "conn.refused_other_user uid=1001") {
            ++in_full;
        } else if (std::regex_match(line, match, summary)) {
            ++summaries;
            counted += std::stoll(match[1]);
        } else {
            EXPECT_EQ(line.find("conn.refused"), std::string::npos) << line;
        }
    }
    EXPECT_GE(in_full, 1);
    EXPECT_GE(summaries, 1);
    // Every refusal is accounted for, in at most one line a second and the one written at the end.
    EXPECT_EQ(in_full + counted, FLOOD);
    EXPECT_LE(in_full + summaries, static_cast<int>(seconds) + 2) << seconds << " s";
    EXPECT_EQ(logs.starting_with("http.access GET /health HTTP/1.0 status=200").size(),
              static_cast<std::size_t>(FLOOD / 100));
}

TEST_F(ServiceTest, TheQueueOfConnectionsNotYetTakenIsTheLongestTheSystemAllows) {
    const CommandOutput somaxconn = run_shell("cat /proc/sys/net/core/somaxconn");
    ASSERT_EQ(somaxconn.status, 0) << somaxconn.output;
    start();
    // For a listening socket, ss shows the queue's bound as Send-Q.
    const CommandOutput listed =
        run_shell("ss -ltnH 'sport = :" + std::to_string(server->port()) + "'");
    if (listed.status != 0) {
        GTEST_SKIP() << "ss is not available: " << listed.output;
    }
    std::istringstream fields(listed.output);
    std::string state;
    long receive_queue = 0;
    long bound = 0;
    ASSERT_TRUE(fields >> state >> receive_queue >> bound) << listed.output;
    EXPECT_EQ(bound, std::stol(somaxconn.output));
}
#endif

}  // namespace
}  // namespace quorvel::test
