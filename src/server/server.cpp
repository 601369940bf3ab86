#include "server/server.hpp"

#include "core/logging.hpp"
#include "server/handler.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quorvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds ACCEPT_WAIT{1};
constexpr int LISTEN_BACKLOG = 5;
constexpr std::size_t WRITE_CHUNK = 1 << 20;

const std::shared_ptr<spdlog::logger>& server_log() {
    static const auto logger = logging::get("quorvel.server.server");
    return logger;
}

const std::shared_ptr<spdlog::logger>& handler_log() {
    static const auto logger = logging::get("quorvel.server.handler");
    return logger;
}

// The client made no progress within the stall bound.
class StallTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One accepted connection, used with blocking calls. Each call runs one asynchronous operation on
// the server's own io_context for at most the stall bound, so a client that makes no progress is
// given up without a second thread. Giving up cancels the operation but keeps the socket, so an
// answer can still be attempted (a 403 after a stalled drain, a 500 after a stalled body).
class Connection {
public:
    Connection(asio::io_context& ioc, tcp::socket socket, std::chrono::milliseconds stall)
        : ioc_(ioc), socket_(std::move(socket)), stall_(stall) {}

    // Reads at least one byte; 0 when the client has closed its side.
    std::size_t read_some(char* dst, std::size_t size) {
        const auto [ec, n] =
            run([&](auto done) { socket_.async_read_some(asio::buffer(dst, size), done); });
        if (ec == asio::error::eof) {
            return 0;
        }
        check(ec);
        return n;
    }

    // Returns false when the client went away meanwhile (a broken pipe or a reset), which is not
    // a failure of the server.
    bool write_all(std::string_view data) {
        while (!data.empty()) {
            const auto chunk = asio::buffer(data.data(), std::min(data.size(), WRITE_CHUNK));
            const auto [ec, n] = run([&](auto done) { socket_.async_write_some(chunk, done); });
            if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) {
                return false;
            }
            check(ec);
            data.remove_prefix(n);
        }
        return true;
    }

    void close() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

private:
    struct Outcome {
        beast::error_code ec;
        std::size_t bytes = 0;
    };

    // Starts one operation and waits for it, cancelling it when the stall bound runs out.
    template <typename Start>
    Outcome run(Start&& start) {
        Outcome outcome;
        bool done = false;
        start([&](const beast::error_code& ec, std::size_t n) {
            outcome = {ec, n};
            done = true;
        });
        ioc_.restart();
        ioc_.run_for(stall_);
        if (!done) {
            beast::error_code ignored;
            socket_.cancel(ignored);
            ioc_.restart();
            ioc_.run();  // lets the cancelled operation finish
            if (outcome.ec == asio::error::operation_aborted) {
                outcome.ec = beast::error::timeout;
            }
        }
        return outcome;
    }

    void check(const beast::error_code& ec) const {
        if (ec == beast::error::timeout) {
            throw StallTimeout(fmt::format("no progress for {} ms", stall_.count()));
        }
        if (ec) {
            throw boost::system::system_error(ec);
        }
    }

    asio::io_context& ioc_;
    tcp::socket socket_;
    std::chrono::milliseconds stall_;
};

// The body: first what arrived together with the head, then the socket.
class SocketBodySource final : public BodySource {
public:
    SocketBodySource(Connection& connection, std::string_view already_read)
        : connection_(connection), already_read_(already_read) {}

    std::size_t read_some(char* dst, std::size_t size) override {
        if (!already_read_.empty()) {
            const std::size_t n = std::min(size, already_read_.size());
            std::copy_n(already_read_.data(), n, dst);
            already_read_.remove_prefix(n);
            return n;
        }
        return connection_.read_some(dst, size);
    }

private:
    Connection& connection_;
    std::string_view already_read_;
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

void serve_connection(asio::io_context& ioc, tcp::socket socket, const BoundSignerHandler& handler,
                      const ServerLimits& limits) {
    beast::error_code ignored;
    const tcp::endpoint peer = socket.remote_endpoint(ignored);
    Connection connection(ioc, std::move(socket), limits.stall_timeout);
    try {
        http::RequestParser parser(limits.parser);
        std::array<char, 16 * 1024> chunk;
        std::string_view rest;
        auto result = http::RequestParser::Result::need_more;
        while (result == http::RequestParser::Result::need_more) {
            const std::size_t received = connection.read_some(chunk.data(), chunk.size());
            if (received == 0) {
                result = parser.finish();
            } else {
                std::size_t consumed = 0;
                result = parser.feed({chunk.data(), received}, consumed);
                rest = std::string_view(chunk.data() + consumed, received - consumed);
            }
        }
        std::string response;
        switch (result) {
            case http::RequestParser::Result::complete: {
                SocketBodySource body(connection, rest);
                response = handler.handle(parser.head(), body);
                break;
            }
            case http::RequestParser::Result::rejected:
                response = handler.reject(parser.rejection());
                break;
            default:
                break;  // nothing was asked: drop the connection silently
        }
        if (!response.empty()) {
            connection.write_all(response);
        }
    } catch (const StallTimeout& e) {
        handler_log()->info("http.server format={} args=('{}')", "Request timed out: {}", e.what());
    } catch (...) {
        report_connection_failure(peer, logging::format_trace(std::current_exception()));
    }
    connection.close();
}

// Waits up to `wait` for one connection.
std::optional<tcp::socket> accept_one(tcp::acceptor& acceptor, asio::io_context& ioc,
                                      std::chrono::steady_clock::duration wait) {
    std::optional<tcp::socket> accepted;
    beast::error_code error;
    bool done = false;
    acceptor.async_accept([&](const beast::error_code& ec, tcp::socket socket) {
        done = true;
        error = ec;
        if (!ec) {
            accepted.emplace(std::move(socket));
        }
    });
    ioc.restart();
    ioc.run_for(wait);
    if (!done) {
        beast::error_code ignored;
        acceptor.cancel(ignored);
        ioc.restart();
        ioc.run();
    } else if (error) {
        // A failed accept (out of descriptors, for instance) is skipped; the pause keeps a lasting
        // fault from turning the loop into a busy one.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return accepted;
}

tcp::endpoint bind_endpoint(asio::io_context& ioc, const std::string& host, unsigned short port) {
    if (host == "::1") {
        return {asio::ip::address_v6::loopback(), port};
    }
    if (host == "127.0.0.1") {
        return {asio::ip::address_v4::loopback(), port};
    }
    // "localhost" is resolved as an IPv4 name.
    tcp::resolver resolver(ioc);
    const auto results = resolver.resolve(tcp::v4(), host, std::to_string(port));
    return results.begin()->endpoint();
}

}  // namespace

bool is_allowed_bind_host(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

void run_server(const std::string& host, int port, AppConfig& cfg, StopFlag& stop_event,
                std::chrono::system_clock::time_point service_start, ServerLimits limits) {
    run_server(host, port, cfg, stop_event, service_start, limits, {});
}

void run_server(const std::string& host, int port, AppConfig& cfg, StopFlag& stop_event,
                std::chrono::system_clock::time_point service_start, ServerLimits limits,
                const std::function<void(unsigned short)>& on_listening) {
    if (!is_allowed_bind_host(host)) {
        throw std::runtime_error(fmt::format(
            "Endereço de bind não permitido: '{}'. O servidor só pode escutar em interfaces de "
            "loopback (127.0.0.1 ou ::1).",
            host));
    }
    if (port < 0 || port > 65535) {
        throw std::invalid_argument(fmt::format("Porta inválida: {}.", port));
    }
    const BoundSignerHandler handler = make_handler(cfg, service_start);

    asio::io_context ioc(1);
    const tcp::endpoint endpoint = bind_endpoint(ioc, host, static_cast<unsigned short>(port));
    tcp::acceptor acceptor(ioc);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(LISTEN_BACKLOG);
    const unsigned short bound_port = acceptor.local_endpoint().port();

    server_log()->info("quorvel HTTP server started http://{}:{}", host, bound_port);
    // Whatever ends the loop, the socket is closed and the end is logged.
    struct Closing {
        tcp::acceptor& acceptor;
        ~Closing() {
            beast::error_code ignored;
            acceptor.close(ignored);
            server_log()->info("quorvel HTTP server stopped");
        }
    } closing{acceptor};

    if (on_listening) {
        on_listening(bound_port);
    }
    while (!stop_event.load()) {
        if (auto socket = accept_one(acceptor, ioc, ACCEPT_WAIT)) {
            serve_connection(ioc, std::move(*socket), handler, limits);
        }
    }
}

}  // namespace quorvel
