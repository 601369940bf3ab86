// Linux: a thread of its own takes the new connections. It checks who opened each one and answers
// at once a request whose head has arrived and that needs no body (a health check, a preflight, a
// refusal), as most are, without involving the coroutines; anything else (a head still on its
// way, a body to read, a user to ask, an answer the socket does not take at once) it hands to a
// coroutine.

#include "server/acceptor.hpp"

#include "core/logging.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t HEAD_CHUNK = 16 * 1024;
// How long the thread that takes connections waits for a new connection's first bytes before it
// hands the connection to a coroutine (at once when another connection is waiting).
constexpr int FIRST_BYTES_WAIT_MS = 20;

// Sends what the socket takes now; returns how much that was (0 when it takes nothing now), or
// nullopt when the client is gone.
std::optional<std::size_t> send_at_once(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return std::nullopt;
        }
    }
    return sent;
}

// Reads what has arrived, without waiting; -1 with errno as recv() leaves it.
ssize_t receive_now(int fd, std::array<char, HEAD_CHUNK>& chunk) {
    ssize_t received = 0;
    do {
        received = ::recv(fd, chunk.data(), chunk.size(), 0);
    } while (received < 0 && errno == EINTR);
    return received;
}

// Waits a moment for a new connection's first bytes, as a client that has just connected sends
// them at once; gives up sooner when another connection is waiting to be taken.
bool first_bytes_arrive(int fd, int listener) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {listener, POLLIN, 0}};
    const int ready = ::poll(watched, 2, FIRST_BYTES_WAIT_MS);
    return ready > 0 && (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

class LinuxAcceptor final : public Acceptor {
public:
    LinuxAcceptor(asio::io_context& ioc, tcp::acceptor& listener, RequestDriver& driver)
        : Acceptor(ioc, listener, driver) {}
    ~LinuxAcceptor() override { stop_accepting(); }
    LinuxAcceptor(const LinuxAcceptor&) = delete;
    LinuxAcceptor& operator=(const LinuxAcceptor&) = delete;

    void start() override;
    void stop_accepting() override;

private:
    void accept_thread();
    // Serves a new connection at once when it can; otherwise hands it to a coroutine.
    void take(int fd, const tcp::endpoint& peer);
    void hand_over(int fd, const tcp::endpoint& peer, SteadyClock::time_point arrival, Work work);

    int fd_ = -1;  // the listening socket, once the thread that takes connections has it
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

void LinuxAcceptor::start() {
    // The listening socket leaves the coroutines' reactor, which would otherwise wake up for
    // every connection that arrives; it stays blocking, and the thread waits in accept() itself.
    fd_ = listener_.release();
    thread_ = std::thread([this] { accept_thread(); });
}

void LinuxAcceptor::stop_accepting() {
    if (!thread_.joinable()) {
        return;
    }
    stopping_ = true;
    // Wakes the thread from its wait for a connection; the socket is closed once it has ended.
    ::shutdown(fd_, SHUT_RD);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
}

void LinuxAcceptor::accept_thread() {
    const int listener = fd_;
    while (!stopping_.load()) {
        tcp::endpoint peer;
        auto length = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(listener, peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_.load()) {
                return;
            }
            if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                // A failed accept (out of descriptors, for instance) is skipped; the pause keeps
                // a lasting fault from turning the loop into a busy one.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        peer.resize(length);
        if (!peer_allowed(peer)) {
            ::close(fd);
            continue;
        }
        try {
            take(fd, peer);
        } catch (...) {
            report_connection_failure(peer, logging::format_trace(std::current_exception()));
            ::close(fd);
        }
    }
}

void LinuxAcceptor::take(int fd, const tcp::endpoint& peer) {
    const SteadyClock::time_point arrival = SteadyClock::now();
    std::array<char, HEAD_CHUNK> chunk;
    ssize_t received = receive_now(fd, chunk);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && first_bytes_arrive(fd, fd_)) {
        received = receive_now(fd, chunk);
    }
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            hand_over(fd, peer, arrival, ReadHead{});  // nothing has arrived yet
        } else {
            ::close(fd);  // reset before it asked anything
        }
        return;
    }
    auto exchange = std::make_unique<Exchange>(driver_.limits().parser);
    const auto result = received == 0
                            ? exchange->parser.finish()
                            : exchange->feed({chunk.data(), static_cast<std::size_t>(received)});
    HeadVerdict verdict = driver_.judge(*exchange, result, arrival);
    std::string answer;
    switch (verdict.kind) {
        case HeadVerdict::Kind::need_more:
            hand_over(fd, peer, arrival,
                      ReadHead{std::string(chunk.data(), static_cast<std::size_t>(received))});
            return;
        case HeadVerdict::Kind::proceed:
            hand_over(fd, peer, arrival, Proceed{std::move(exchange)});
            return;
        case HeadVerdict::Kind::refuse:
        case HeadVerdict::Kind::answer:
            if (verdict.response.stream) {
                // Never the case for an answer given without a body; written like any other.
                hand_over(fd, peer, arrival, FinishWriting{verdict.response.whole()});
                return;
            }
            answer = std::move(verdict.response.text);
            answer += verdict.response.tail;
            break;
        case HeadVerdict::Kind::drop:
            break;  // dropped silently, as the coroutines do
    }
    const auto sent = send_at_once(fd, answer);
    if (sent && *sent < answer.size()) {
        hand_over(fd, peer, arrival, FinishWriting{answer.substr(*sent)});
        return;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void LinuxAcceptor::hand_over(int fd, const tcp::endpoint& peer, SteadyClock::time_point arrival,
                              Work work) {
    // The descriptor is closed if the service ends before the coroutine takes it.
    struct Handed {
        int fd = -1;
        Work work;
        ~Handed() {
            if (fd >= 0) ::close(fd);
        }
    };
    auto handed = std::make_shared<Handed>();
    handed->fd = fd;
    handed->work = std::move(work);
    asio::post(ioc_, [this, peer, arrival, handed] {
        tcp::socket socket(ioc_);
        error_code ec;
        socket.assign(peer.protocol(), handed->fd, ec);
        if (ec) {
            return;
        }
        handed->fd = -1;
        asio::co_spawn(ioc_, serve(std::move(socket), peer, arrival, std::move(handed->work)),
                       asio::detached);
    });
}

}  // namespace

std::unique_ptr<Acceptor> Acceptor::make(asio::io_context& ioc, tcp::acceptor& listener,
                                         RequestDriver& driver) {
    return std::make_unique<LinuxAcceptor>(ioc, listener, driver);
}

}  // namespace quorvel
