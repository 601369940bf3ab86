#include "server/server.hpp"

#include "core/files.hpp"
#include "core/logging.hpp"
#include "server/base64.hpp"
#include "server/handler.hpp"
#include "server/sign_exchange.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::chrono::milliseconds STOP_FLAG_CHECK{250};
constexpr std::size_t HEAD_CHUNK = 16 * 1024;
// How long the thread that takes connections waits for a new connection's first bytes before it
// hands the connection to a coroutine (at once when another connection is waiting).
constexpr int FIRST_BYTES_WAIT_MS = 20;
constexpr std::size_t BODY_PIECE = 256 * 1024;
// Envelope bytes encoded per write: a multiple of 3, so that every piece but the last is base64
// without padding.
constexpr std::size_t ENCODE_PIECE = 3 * 256 * 1024;

const std::shared_ptr<spdlog::logger>& server_log() {
    static const auto logger = logging::get("quorvel.server.server");
    return logger;
}

const std::shared_ptr<spdlog::logger>& handler_log() {
    static const auto logger = logging::get("quorvel.server.handler");
    return logger;
}

void log_timed_out(const std::string& why) {
    handler_log()->info("http.server format={} args=('{}')", "Request timed out: {}", why);
}

// The client did not keep up with one of the service's bounds.
class TooSlow : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void report_connection_failure(const tcp::endpoint& peer, const std::string& trace) {
    // Written outside the log, as the request parser's base reports such failures.
    const std::string text = fmt::format(
        "----------------------------------------\n"
        "Failure while processing a request from {}:{}\n{}\n"
        "----------------------------------------\n",
        peer.address().to_string(), peer.port(), trace);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Whether the client has closed its end of the connection (or reset it), without taking any byte
// it sent.
#if defined(_WIN32)
bool peer_has_closed(tcp::socket& socket) {
    // Winsock has no MSG_DONTWAIT: ask first whether a read would return at once (zero timeout),
    // and only then peek. A readable socket with nothing to peek has reached its end.
    const SOCKET handle = socket.native_handle();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval now{0, 0};
    const int ready = ::select(0, &readable, nullptr, nullptr, &now);
    if (ready <= 0) {
        return false;
    }
    char byte = 0;
    const int n = ::recv(handle, &byte, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK &&
                      ::WSAGetLastError() != WSAEINTR && ::WSAGetLastError() != WSAEMSGSIZE);
}
#else
bool peer_has_closed(tcp::socket& socket) {
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}
#endif

// The longest queue of connections not yet taken that the system allows: a flood of connections
// (another user's, refused one by one) must not leave the user's own no room to wait. Linux caps
// the value given to listen() at net.core.somaxconn, read here so that the figure is the real one;
// Windows takes SOMAXCONN as "the most the provider allows".
int listen_backlog() {
#if defined(__linux__)
    std::string text;
    if (!files::read_all("/proc/sys/net/core/somaxconn", text)) {
        const int most = std::atoi(text.c_str());
        if (most > 0) {
            return most;
        }
    }
#endif
    return asio::socket_base::max_listen_connections;
}

// The listening socket is made by hand so that it is never inherited, not even for an instant
// (Asio opens its sockets inheritable): a program the agent starts, such as the document viewer,
// would otherwise keep the port after the agent ends, and the next start would find it taken.
void open_uninheritable(tcp::acceptor& acceptor, const tcp& protocol) {
#if defined(_WIN32)
    const SOCKET handle =
        ::WSASocketW(protocol.family(), protocol.type(), protocol.protocol(), nullptr, 0,
                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
        throw boost::system::system_error(
            error_code(::WSAGetLastError(), boost::asio::error::get_system_category()),
            "WSASocketW");
    }
#else
    const int handle =
        ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (handle < 0) {
        throw boost::system::system_error(
            error_code(errno, boost::asio::error::get_system_category()), "socket");
    }
#endif
    error_code ec;
    acceptor.assign(protocol, handle, ec);
    if (ec) {
#if defined(_WIN32)
        ::closesocket(handle);
#else
        ::close(handle);
#endif
        throw boost::system::system_error(ec, "assign");
    }
}

#if defined(_WIN32)
// An accepted socket comes from Asio, inheritable; it is made otherwise before it is used.
void keep_from_children(tcp::socket& socket) {
    const auto handle = static_cast<SOCKET>(socket.native_handle());
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}
#endif

// The listening socket may be bound while an old connection of a previous run lingers in
// TIME_WAIT, but never shared: on POSIX SO_REUSEADDR gives the first of these only. On Windows
// SO_REUSEADDR would let another program bind the very same port and take connections meant for
// the agent; SO_EXCLUSIVEADDRUSE forbids that, and Windows lets such a socket be bound beside
// TIME_WAIT connections anyway.
void set_bind_policy(tcp::acceptor& acceptor) {
#if defined(_WIN32)
    const BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        throw boost::system::system_error(
            error_code(::WSAGetLastError(), boost::asio::error::get_system_category()),
            "SO_EXCLUSIVEADDRUSE");
    }
#else
    acceptor.set_option(asio::socket_base::reuse_address(true));
#endif
}

// One accepted connection. Every read and write has a deadline, kept by one timer that cancels
// the socket's operation when it runs out. What can be done at once (the bytes are there, the
// answer fits the socket's buffer) is done without the timer: most requests need no timer at all.
class Connection {
public:
    explicit Connection(tcp::socket socket)
        : socket_(std::move(socket)), timer_(socket_.get_executor()) {
        error_code ignored;
        socket_.non_blocking(true, ignored);
    }
    ~Connection() { deadline_->socket = nullptr; }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    tcp::socket& socket() { return socket_; }

    // Reads at least one byte, giving up at `deadline` (TooSlow). Returns 0 at the end of the
    // stream; throws on a reset.
    awaitable<std::size_t> read_some(char* dst, std::size_t size, Clock::time_point deadline) {
        error_code at_once;
        const std::size_t got = socket_.read_some(asio::buffer(dst, size), at_once);
        if (at_once == asio::error::eof) {
            co_return 0;
        }
        if (!at_once) {
            co_return got;
        }
        if (at_once != asio::error::would_block && at_once != asio::error::try_again) {
            throw boost::system::system_error(at_once);
        }
        arm(deadline);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(dst, size), nothrow);
        const bool ran_out = disarm();
        if (ec == asio::error::eof) {
            co_return 0;
        }
        if (ran_out && ec == asio::error::operation_aborted) {
            throw TooSlow("deadline");
        }
        if (ec) {
            throw boost::system::system_error(ec);
        }
        co_return n;
    }

    // Writes everything, giving up when the client takes no part of it for `stall` (TooSlow).
    // Returns false when the client went away meanwhile (a broken pipe or a reset), which is not
    // a failure of the service.
    awaitable<bool> write(asio::const_buffer data, Clock::duration stall) {
        while (data.size() > 0) {
            error_code at_once;
            const std::size_t sent = socket_.write_some(data, at_once);
            if (at_once == asio::error::broken_pipe || at_once == asio::error::connection_reset) {
                co_return false;
            }
            if (!at_once) {
                data += sent;
                continue;
            }
            if (at_once != asio::error::would_block && at_once != asio::error::try_again) {
                throw boost::system::system_error(at_once);
            }
            arm(Clock::now() + stall);
            auto [ec, n] = co_await socket_.async_write_some(data, nothrow);
            const bool ran_out = disarm();
            if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) {
                co_return false;
            }
            if (ran_out && ec == asio::error::operation_aborted) {
                throw TooSlow("write");
            }
            if (ec) {
                throw boost::system::system_error(ec);
            }
            data += n;
        }
        co_return true;
    }

    void close() {
        error_code ignored;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

private:
    // What the timer's handler may touch. The handler may run after the operation it guarded has
    // ended (both completions queued at once), and even after the connection is gone (the
    // connection ended before the queued handler ran), so it holds this state, not the
    // connection: the generation tells it that its operation is over, a null socket that the
    // connection is gone.
    struct Deadline {
        tcp::socket* socket = nullptr;
        std::uint64_t generation = 0;
        bool ran_out = false;
    };

    void arm(Clock::time_point deadline) {
        deadline_->ran_out = false;
        timer_.expires_at(deadline);
        timer_.async_wait(
            [state = deadline_, generation = deadline_->generation](const error_code& ec) {
                if (ec || !state->socket || generation != state->generation) {
                    return;
                }
                state->ran_out = true;
                error_code ignored;
                state->socket->cancel(ignored);
            });
    }
    bool disarm() {
        ++deadline_->generation;
        timer_.cancel();
        return deadline_->ran_out;
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::shared_ptr<Deadline> deadline_ = std::make_shared<Deadline>(Deadline{&socket_});
};

// The upload rate bound: the bytes that arrive while the service waits for them must average at
// least `rate` per second over every window of `window` spent waiting.
class UploadMeter {
public:
    UploadMeter(std::size_t rate, Clock::duration window) : rate_(rate), window_(window) {}

    // When the wait for the next bytes must end, at the latest.
    Clock::time_point read_deadline() const { return Clock::now() + (window_ - waited_); }

    // Accounts for one wait that took `waited` and brought `bytes`; throws TooSlow when a window
    // has ended below the rate.
    void waited(Clock::duration waited, std::size_t bytes) {
        waited_ += waited;
        bytes_ += bytes;
        if (waited_ < window_) {
            return;
        }
        const auto needed =
            static_cast<double>(rate_) * std::chrono::duration<double>(window_).count();
        if (static_cast<double>(bytes_) < needed) {
            throw TooSlow(fmt::format("upload slower than {} bytes/s", rate_));
        }
        waited_ = Clock::duration::zero();
        bytes_ = 0;
    }

private:
    std::size_t rate_;
    Clock::duration window_;
    Clock::duration waited_{};
    std::size_t bytes_ = 0;
};

// A request whose head has been read: the parser that owns the head, and once begun the handler
// and what the connection does next.
struct Started {
    explicit Started(const http::ParserLimits& limits) : parser(limits) {}

    // Feeds `bytes` (all that the socket gave at once) to the parser; the bytes after a complete
    // head are kept as the first of the body.
    http::RequestParser::Result feed(std::string_view bytes) {
        std::size_t consumed = 0;
        const auto result = parser.feed(bytes, consumed);
        early.assign(bytes.substr(consumed));
        return result;
    }
    void begin(const BoundSignerHandler& handler, Clock::time_point arrival) {
        request = std::make_unique<SignerHandler>(handler, parser.head(), arrival);
        next = request->begin();
    }

    http::RequestParser parser;
    std::string early;  // body bytes that came with the head
    std::unique_ptr<SignerHandler> request;
    NextStep next;
};

// What is left to do on a connection handed to the service's own thread.
struct ReadHead {
    std::string received;  // the first bytes, already read
};
struct Proceed {
    std::unique_ptr<Started> started;  // begun, with its body still to read
};
struct FinishWriting {
    std::string unsent;  // the end of an answer the socket did not take at once
};
using Work = std::variant<ReadHead, Proceed, FinishWriting>;

// The listening service: one coroutine per connection on this thread's io_context, signatures on
// a small pool of their own. On Linux a thread of its own takes the new connections: it checks
// who opened each one and answers at once a request whose head has arrived and that needs no
// body (a health check, a preflight, a refusal), as most are, without involving the coroutines;
// anything else (a head still on its way, a body to read, a user to ask, an answer the socket
// does not take at once) it hands to a coroutine.
class Service {
public:
    Service(asio::io_context& ioc, tcp::acceptor& acceptor, const BoundSignerHandler& handler,
            const ServerLimits& limits)
        : ioc_(ioc),
          acceptor_(acceptor),
          local_(acceptor.local_endpoint()),
          handler_(handler),
          limits_(limits),
          workers_(2) {}

    ~Service() {
        stop_accepting();
        workers_.join();
    }

    // Begins taking connections.
    void start();
    // Takes no new connection; returns once the connection being taken (if any) is handed over.
    void stop_accepting();
    // Ends the connections still open once the grace time after the stop flag has passed.
    void close_all() {
        closing_ = true;
        for (Connection* connection : connections_) {
            connection->close();
        }
    }
    std::size_t open_connections() const { return connections_.size(); }

private:
#if defined(_WIN32)
    awaitable<void> accept_loop();
#else
    void accept_thread();
    // Serves a new connection at once when it can; otherwise hands it to a coroutine.
    void take(int fd, const tcp::endpoint& peer);
    void hand_over(int fd, const tcp::endpoint& peer, Clock::time_point arrival, Work work);
#endif
    // Whether the connection's owner may be served; logs and refuses the others.
    bool peer_allowed(const tcp::endpoint& peer) const;
    awaitable<void> serve(tcp::socket socket, tcp::endpoint peer, Clock::time_point arrival,
                          Work work);
    awaitable<void> read_head(Connection& connection, Clock::time_point arrival,
                              std::string received);
    awaitable<void> proceed(Connection& connection, Started& started);
    // The body of the request: first what arrived with the head, then the socket; `on_piece` gets
    // each piece. Returns normally at the end of the announced bytes or of the stream; throws
    // TooSlow for a client below the upload rate.
    template <typename OnPiece>
    awaitable<void> read_body(Connection& connection, std::string_view& early, std::size_t size,
                              OnPiece on_piece);
    awaitable<ConfirmationOutcome> wait_for_answer(
        Connection& connection, const std::shared_ptr<PendingConfirmation>& pending);
    awaitable<void> send(Connection& connection, const Response& response);

    asio::io_context& ioc_;
    tcp::acceptor& acceptor_;
    const tcp::endpoint local_;  // the listening address: the local end of every connection
    const BoundSignerHandler& handler_;
    const ServerLimits& limits_;
    asio::thread_pool workers_;
    std::list<Connection*> connections_;
    bool closing_ = false;  // connections are being closed by the service itself
#if !defined(_WIN32)
    int listener_ = -1;  // the listening socket, once the thread that takes connections has it
    std::thread acceptor_thread_;
    std::atomic<bool> stopping_{false};
#endif
};

bool Service::peer_allowed(const tcp::endpoint& peer) const {
    if (!limits_.peer_owner) {
        return true;
    }
    const PeerDecision decision = decide_peer(limits_.peer_owner(local_, peer));
    // Another user can connect in a loop: one line per connection would cost a write each and
    // fill the disk.
    if (!decision.accept && handler_.refusals().admit(server_log(), "conn.refused_other_user")) {
        server_log()->warn("conn.refused_other_user uid={}", decision.log_id);
    }
    return decision.accept;
}

#if defined(_WIN32)

void Service::start() {
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
}

void Service::stop_accepting() {
    error_code ignored;
    acceptor_.close(ignored);
}

#else

void Service::start() {
    // The listening socket leaves the coroutines' reactor, which would otherwise wake up for
    // every connection that arrives; it stays blocking, and the thread waits in accept() itself.
    listener_ = acceptor_.release();
    acceptor_thread_ = std::thread([this] { accept_thread(); });
}

void Service::stop_accepting() {
    if (!acceptor_thread_.joinable()) {
        return;
    }
    stopping_ = true;
    // Wakes the thread from its wait for a connection; the socket is closed once it has ended.
    ::shutdown(listener_, SHUT_RD);
    acceptor_thread_.join();
    ::close(listener_);
    listener_ = -1;
}

void Service::accept_thread() {
    const int listener = listener_;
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

void Service::take(int fd, const tcp::endpoint& peer) {
    const Clock::time_point arrival = Clock::now();
    std::array<char, HEAD_CHUNK> chunk;
    ssize_t received = receive_now(fd, chunk);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        first_bytes_arrive(fd, listener_)) {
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
    auto started = std::make_unique<Started>(limits_.parser);
    const auto result = received == 0
                            ? started->parser.finish()
                            : started->feed({chunk.data(), static_cast<std::size_t>(received)});
    std::string answer;
    if (result == http::RequestParser::Result::need_more) {
        hand_over(fd, peer, arrival,
                  ReadHead{std::string(chunk.data(), static_cast<std::size_t>(received))});
        return;
    }
    if (result == http::RequestParser::Result::rejected) {
        answer = handler_.reject(started->parser.rejection());
    } else if (result == http::RequestParser::Result::complete) {
        started->begin(handler_, arrival);
        if (started->next.kind != NextStep::Kind::respond) {
            hand_over(fd, peer, arrival, Proceed{std::move(started)});
            return;
        }
        Response response = started->request->take_response();
        if (response.stream) {
            // Never the case for an answer given without a body; written like any other.
            hand_over(fd, peer, arrival, FinishWriting{response.whole()});
            return;
        }
        answer = std::move(response.text);
        answer += response.tail;
    }
    // An empty request is dropped silently, as the coroutines do.
    const auto sent = send_at_once(fd, answer);
    if (sent && *sent < answer.size()) {
        hand_over(fd, peer, arrival, FinishWriting{answer.substr(*sent)});
        return;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void Service::hand_over(int fd, const tcp::endpoint& peer, Clock::time_point arrival, Work work) {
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

#endif

#if defined(_WIN32)

awaitable<void> Service::accept_loop() {
    asio::steady_timer pause(ioc_);
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor_.async_accept(peer, nothrow);
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
            co_return;
        }
        if (ec) {
            // A failed accept (out of descriptors, for instance) is skipped; the pause keeps a
            // lasting fault from turning the loop into a busy one.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(nothrow);
            continue;
        }
        keep_from_children(socket);
        if (!peer_allowed(peer)) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(ioc_, serve(std::move(socket), peer, Clock::now(), ReadHead{}),
                       asio::detached);
    }
}

#endif

awaitable<void> Service::serve(tcp::socket socket, tcp::endpoint peer, Clock::time_point arrival,
                               Work work) {
    Connection connection(std::move(socket));
    connections_.push_front(&connection);
    const auto registered = connections_.begin();
    try {
        if (auto* head = std::get_if<ReadHead>(&work)) {
            co_await read_head(connection, arrival, std::move(head->received));
        } else if (auto* begun = std::get_if<Proceed>(&work)) {
            co_await proceed(connection, *begun->started);
        } else {
            const std::string& unsent = std::get<FinishWriting>(work).unsent;
            co_await send(connection, Response{unsent, nullptr, {}});
        }
    } catch (const TooSlow&) {
        // Logged where it was decided.
    } catch (...) {
        if (!closing_) {
            report_connection_failure(peer, logging::format_trace(std::current_exception()));
        }
    }
    connection.close();
    connections_.erase(registered);
}

awaitable<void> Service::read_head(Connection& connection, Clock::time_point arrival,
                                   std::string received) {
    Started started(limits_.parser);
    auto result = http::RequestParser::Result::need_more;
    if (!received.empty()) {
        result = started.feed(received);
    }
    std::array<char, HEAD_CHUNK> chunk;
    const Clock::time_point head_deadline = arrival + limits_.head_deadline;
    while (result == http::RequestParser::Result::need_more) {
        std::size_t n = 0;
        try {
            n = co_await connection.read_some(chunk.data(), chunk.size(), head_deadline);
        } catch (const TooSlow&) {
            log_timed_out(
                fmt::format("no request head within {} ms", limits_.head_deadline.count()));
            throw;
        }
        result = n == 0 ? started.parser.finish() : started.feed({chunk.data(), n});
    }
    if (result == http::RequestParser::Result::rejected) {
        const std::string page = handler_.reject(started.parser.rejection());
        co_await connection.write(asio::buffer(page), limits_.write_stall);
        co_return;
    }
    if (result != http::RequestParser::Result::complete) {
        co_return;  // nothing was asked: drop the connection silently
    }
    started.begin(handler_, arrival);
    co_await proceed(connection, started);
}

awaitable<void> Service::proceed(Connection& connection, Started& started) {
    SignerHandler& request = *started.request;
    const NextStep next = started.next;
    std::string_view early = started.early;
    if (next.kind == NextStep::Kind::drain) {
        try {
            co_await read_body(connection, early, next.body_bytes, [](std::string_view) {});
        } catch (const TooSlow& e) {
            log_timed_out(e.what());  // the refusal is still attempted
        } catch (const boost::system::system_error&) {
            // A client that resets while its body is drained still gets its answer attempted.
        }
        request.after_drain();
    } else if (next.kind == NextStep::Kind::read_sign_body) {
        SignExchange& sign = request.sign();
        std::shared_ptr<PendingConfirmation> pending;
        try {
            co_await read_body(connection, early, next.body_bytes,
                               [&sign](std::string_view piece) { sign.feed(piece); });
            pending = sign.finish_body();
        } catch (...) {
            sign.abort(std::current_exception());
        }
        if (pending) {
            handler_.config().confirmations.submit(pending);
            if (sign.answered(co_await wait_for_answer(connection, pending))) {
                co_await asio::co_spawn(
                    workers_,
                    [&sign]() -> awaitable<void> {
                        sign.sign();
                        co_return;
                    },
                    asio::use_awaitable);
            }
        }
        sign.respond();
    }
    const Response response = request.take_response();
    co_await send(connection, response);
}

template <typename OnPiece>
awaitable<void> Service::read_body(Connection& connection, std::string_view& early,
                                   std::size_t size, OnPiece on_piece) {
    std::size_t received = std::min(early.size(), size);
    if (received > 0) {
        on_piece(early.substr(0, received));
    }
    if (received == size) {
        co_return;
    }
    UploadMeter meter(limits_.min_upload_rate, limits_.upload_window);
    std::string piece(std::min(size - received, BODY_PIECE), '\0');
    while (received < size) {
        const Clock::time_point asked = Clock::now();
        std::size_t n = 0;
        try {
            n = co_await connection.read_some(piece.data(), std::min(piece.size(), size - received),
                                              meter.read_deadline());
        } catch (const TooSlow&) {
            n = 0;
            meter.waited(Clock::now() - asked, 0);  // throws when the window fell short
            continue;
        }
        if (n == 0) {
            co_return;  // cut short by the client: what came is the whole body
        }
        meter.waited(Clock::now() - asked, n);
        received += n;
        on_piece(std::string_view(piece.data(), n));
    }
}

awaitable<ConfirmationOutcome> Service::wait_for_answer(
    Connection& connection, const std::shared_ptr<PendingConfirmation>& pending) {
    // One timer wakes this wait: at the deadline, when the request is settled elsewhere (the
    // user's answer, from the desktop's thread) and when the client goes away.
    auto waker = std::make_shared<asio::steady_timer>(ioc_, pending->deadline());
    const auto wake = [executor = ioc_.get_executor(),
                       weak = std::weak_ptr<asio::steady_timer>(waker)] {
        asio::post(executor, [weak] {
            if (auto timer = weak.lock()) timer->cancel();
        });
    };
    pending->when_settled([wake](ConfirmationOutcome) { wake(); });

    // Meanwhile the connection is watched: browsers never half-close, so the end of the stream,
    // like a reset, means the page has gone away. Stray bytes are read and dropped.
    struct Watch {
        std::array<char, 512> bytes{};
        bool done = false;
        bool gone = false;
    };
    auto watch = std::make_shared<Watch>();
    // A client that closed its side already (even with its body) is gone now. It must be looked
    // at directly: the socket's readiness was reported when the end arrived, and a read started
    // now would wait for news that never comes.
    if (peer_has_closed(connection.socket())) {
        watch->gone = true;
        watch->done = true;
        pending->settle(ConfirmationOutcome::abandoned);
    }
    std::function<void()> read_one = [&connection, watch, wake, &read_one] {
        connection.socket().async_read_some(
            asio::buffer(watch->bytes),
            [watch, wake, &read_one](const error_code& ec, std::size_t) {
                if (!ec) {
                    read_one();
                    return;
                }
                watch->gone = ec != asio::error::operation_aborted;
                watch->done = true;
                wake();
            });
    };
    if (!watch->done) {
        read_one();
    }

    ConfirmationOutcome outcome = ConfirmationOutcome::declined;
    for (;;) {
        co_await waker->async_wait(nothrow);

        if (const auto settled = pending->outcome()) {
            outcome = *settled;
            break;
        }
        if (watch->gone) {
            pending->settle(ConfirmationOutcome::abandoned);
        } else if (Clock::now() >= pending->deadline()) {
            pending->settle(ConfirmationOutcome::timed_out);
        } else {
            waker->expires_at(pending->deadline());
        }
    }
    // The watch's read must be over before the answer is written on the same socket.
    if (!watch->done) {
        error_code ignored;
        connection.socket().cancel(ignored);
        while (!watch->done) {
            waker->expires_after(std::chrono::hours(1));
            co_await waker->async_wait(nothrow);
        }
    }
    co_return outcome;
}

awaitable<void> Service::send(Connection& connection, const Response& response) {
    if (response.empty()) {
        co_return;
    }
    try {
        if (!co_await connection.write(asio::buffer(response.text), limits_.write_stall)) {
            co_return;
        }
        if (response.stream) {
            // The envelope's base64 is encoded a block at a time while the blocks before it are
            // on their way, so the whole text is never held. Blocks are taken from the chain's
            // pieces where they lie; only bytes that straddle two pieces are gathered.
            std::string text;
            Bytes gathered;
            const auto send_block = [&](ByteView block) {
                text.resize(base64::encoded_size(block.size()));
                base64::encode_to(block, text.data());
                return connection.write(asio::buffer(text), limits_.write_stall);
            };
            for (ByteView piece : response.stream->pieces) {
                while (!piece.empty()) {
                    if (gathered.empty() && piece.size() >= ENCODE_PIECE) {
                        if (!co_await send_block(piece.first(ENCODE_PIECE))) {
                            co_return;
                        }
                        piece = piece.subspan(ENCODE_PIECE);
                        continue;
                    }
                    const std::size_t take = std::min(ENCODE_PIECE - gathered.size(), piece.size());
                    gathered.insert(gathered.end(), piece.begin(),
                                    piece.begin() + static_cast<std::ptrdiff_t>(take));
                    piece = piece.subspan(take);
                    if (gathered.size() == ENCODE_PIECE) {
                        if (!co_await send_block(gathered)) {
                            co_return;
                        }
                        gathered.clear();
                    }
                }
            }
            if (!gathered.empty() && !co_await send_block(gathered)) {
                co_return;
            }
        }
        co_await connection.write(asio::buffer(response.tail), limits_.write_stall);
    } catch (const TooSlow&) {
        log_timed_out(
            fmt::format("no part of the answer taken for {} ms", limits_.write_stall.count()));
        throw;
    }
}

tcp::endpoint bind_endpoint(const std::string& host, unsigned short port) {
    // "localhost" is the IPv4 loopback, without asking the resolver: the name is reserved for it,
    // and a system without /etc/hosts may not resolve it at all.
    if (host == "::1") {
        return {asio::ip::address_v6::loopback(), port};
    }
    return {asio::ip::address_v4::loopback(), port};
}

}  // namespace

std::string listen_failure_text(const boost::system::error_code& ec, const std::string& host,
                                int port) {
    if (ec == asio::error::address_in_use) {
        return fmt::format("porta {} em uso por outro programa", port);
    }
    if (ec == asio::error::access_denied || ec == boost::system::errc::address_not_available) {
        return fmt::format("endereço {}:{} recusado pelo sistema", host, port);
    }
    return fmt::format("não foi possível escutar em {}:{} ({})", host, port, ec.message());
}

bool is_allowed_bind_host(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

void run_server(const std::string& host, int port, AgentState& cfg, StopFlag& stop_event,
                std::chrono::system_clock::time_point service_start, ServerLimits limits) {
    run_server(host, port, cfg, stop_event, service_start, limits, {});
}

void run_server(const std::string& host, int port, AgentState& cfg, StopFlag& stop_event,
                std::chrono::system_clock::time_point service_start, ServerLimits limits,
                const std::function<void(unsigned short)>& on_listening) {
    if (!is_allowed_bind_host(host)) {
        cfg.service_status.set_stopped(fmt::format("endereço {} não permitido", host));
        throw std::runtime_error(fmt::format(
            "Endereço de bind não permitido: '{}'. O servidor só pode escutar em interfaces de "
            "loopback (127.0.0.1 ou ::1).",
            host));
    }
    if (port < 0 || port > 65535) {
        cfg.service_status.set_stopped(fmt::format("porta {} inválida", port));
        throw std::invalid_argument(fmt::format("Porta inválida: {}.", port));
    }
    BoundSignerHandler handler = make_handler(cfg, service_start);
    handler.set_confirm_timeout(limits.confirm_timeout);

    asio::io_context ioc(1);
    const tcp::endpoint endpoint = bind_endpoint(host, static_cast<unsigned short>(port));
    tcp::acceptor acceptor(ioc);
    try {
        open_uninheritable(acceptor, endpoint.protocol());
        set_bind_policy(acceptor);
        acceptor.bind(endpoint);
        acceptor.listen(listen_backlog());
    } catch (const boost::system::system_error& e) {
        cfg.service_status.set_stopped(listen_failure_text(e.code(), host, port));
        throw;
    }
    const unsigned short bound_port = acceptor.local_endpoint().port();
    handler.set_listening_address(host, bound_port);

    server_log()->info("quorvel HTTP server started http://{}:{}", host, bound_port);
    // Whatever ends the loop, the socket is closed and the end is logged.
    struct Closing {
        tcp::acceptor& acceptor;
        ~Closing() {
            error_code ignored;
            acceptor.close(ignored);
            server_log()->info("quorvel HTTP server stopped");
        }
    } closing{acceptor};

    cfg.service_status.set_listening(bound_port);
    if (on_listening) {
        on_listening(bound_port);
    }
    Service service(ioc, acceptor, handler, limits);
    // The loop waits for work even while no connection is in hand (on Linux connections are
    // taken by the service's own thread, which posts the ones it hands over).
    const auto keep_running = asio::make_work_guard(ioc);
    service.start();
    while (!stop_event.load()) {
        ioc.run_for(STOP_FLAG_CHECK);
        // A burst of refusals that has ended gets its summary line here.
        handler.refusals().flush_due();
    }

    // Stopping: no new connections; nobody is left to answer the questions still open; the
    // connections in hand get a short time to finish, then they are closed.
    service.stop_accepting();
    error_code ignored;
    acceptor.close(ignored);
    cfg.confirmations.decline_all();
    const Clock::time_point grace_end = Clock::now() + limits.stop_grace;
    while (service.open_connections() > 0 && Clock::now() < grace_end) {
        ioc.run_for(std::chrono::milliseconds(20));
    }
    service.close_all();
    for (int round = 0; round < 50 && service.open_connections() > 0; ++round) {
        ioc.run_for(std::chrono::milliseconds(20));
    }
    handler.refusals().flush_all();
}

}  // namespace quorvel
