// GET /health under load, one connection per request, beside a baseline measured in the same run:
// a minimal server on another loopback port that accepts, reads the request head, writes a fixed
// answer of the same size and closes. The ratio shows what the service adds to bare TCP handling;
// it is measured twice, the second time while a signature request waits for the user. The first
// time a second service, the same but without the check of who opened each connection, is
// measured beside them: the difference is what that check costs.
//
//   health_bench [requests]
//
// Target: at least 0.8x the baseline's rate, both times.

#include "bench_net.hpp"

#include "server/server.hpp"
#include "state/agent_state.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace quorvel;
using namespace quorvel::bench;

constexpr const char* ORIGIN = "https://bench.example";

// Accept, read until the blank line, write, close; nothing else.
class MinimalServer {
public:
    explicit MinimalServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 5) != 0) {
            throw std::runtime_error("baseline server cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~MinimalServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    unsigned short port() const { return port_; }

private:
    void loop() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }

    std::string answer_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Requests per second for `count` sequential requests, each on a new connection.
double requests_per_second(unsigned short port, const std::string& request, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (status_of(round_trip(port, request)) != 200) {
            throw std::runtime_error("unexpected answer during the run");
        }
    }
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 3000;
    AgentState cfg;
    cfg.server.allowed_origins = merge_allowed_origins({ORIGIN});
    StopFlag stop{false};
    const auto start_service = [&](ServerLimits limits, std::promise<unsigned short>& listening) {
        return std::thread([&, limits] {
            run_server("127.0.0.1", 0, cfg, stop, std::chrono::system_clock::now(), limits,
                       [&](unsigned short port) { listening.set_value(port); });
        });
    };
    std::promise<unsigned short> listening;
    std::thread server = start_service({}, listening);
    const unsigned short port = listening.get_future().get();
    ServerLimits unchecked_limits;
    unchecked_limits.peer_owner = {};
    std::promise<unsigned short> unchecked_listening;
    std::thread unchecked_server = start_service(unchecked_limits, unchecked_listening);
    const unsigned short unchecked_port = unchecked_listening.get_future().get();
    const std::string request =
        std::string("GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: ") + ORIGIN + "\r\n\r\n";

    const std::string sample = round_trip(port, request);
    MinimalServer baseline(sample);

    // Warm them up, then alternate the measured runs so that all meet the same machine state.
    requests_per_second(port, request, 200);
    requests_per_second(baseline.port(), request, 200);
    requests_per_second(unchecked_port, request, 200);
    const auto measure = [&](const char* title, bool with_unchecked) {
        double service = 0;
        double bare = 0;
        double unchecked = 0;
        for (int round = 0; round < 3; ++round) {
            service += requests_per_second(port, request, count / 3);
            bare += requests_per_second(baseline.port(), request, count / 3);
            if (with_unchecked) {
                unchecked += requests_per_second(unchecked_port, request, count / 3);
            }
        }
        service /= 3;
        bare /= 3;
        unchecked /= 3;
        std::printf(
            "GET /health, one connection per request, %d requests each, sequential "
            "client%s\n",
            count, title);
        std::printf("  baseline (accept-read-write-close): %9.0f req/s\n", bare);
        std::printf("  quorvel service                   : %9.0f req/s\n", service);
        std::printf(
            "  ratio service/baseline            : %9.2f (per-request time %.2fx the "
            "baseline's; target >= 0.80)\n",
            service / bare, bare / service);
        if (with_unchecked) {
            std::printf("  the same without the owner check  : %9.0f req/s (ratio %.2f)\n",
                        unchecked, unchecked / bare);
        }
    };
    measure("", true);

    // A signature request that stays with the user for the whole second run.
    cfg.set_active_signer(
        std::make_shared<test::TestSigner>(test::TestPki::shared().issue(test::KeyType::P256)));
    std::promise<std::shared_ptr<PendingConfirmation>> asked;
    cfg.set_confirm_callback(
        [&](const std::shared_ptr<PendingConfirmation>& pending) { asked.set_value(pending); });
    const std::string body = R"({"document_bytes": "YWJj"})";
    const std::string sign = std::string("POST /sign HTTP/1.0\r\nOrigin: ") + ORIGIN +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                             body;
    auto waiting = std::async(std::launch::async, [&] { return round_trip(port, sign); });
    const auto pending = asked.get_future().get();
    measure(", while a signature waits for the user", false);
    pending->settle(ConfirmationOutcome::declined);
    if (status_of(waiting.get()) != 403) {
        throw std::runtime_error("the waiting signature was not refused");
    }
    stop = true;
    server.join();
    unchecked_server.join();
    return 0;
}
