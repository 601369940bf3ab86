/*
 * Drives one client's TCP socket for coroutines: reads and writes first try the non-blocking call
 * and suspend only when it would block. While suspended, arm() runs the timer whose handler
 * cancels the socket's operation, and disarm() tells whether that happened, which is how an
 * aborted operation becomes TooSlow. There is one timer and one Deadline, so guarded operations
 * must not overlap.
 */
#include "server/connection.hpp"

#include "server/socket_ops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

namespace quorvel {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), timer_(socket_.get_executor()) {
    error_code ignored;
    // The immediate attempts in read_some() and write() depend on this: a blocking socket would
    // hold up the thread instead of reporting would_block.
    socket_.non_blocking(true, ignored);
}

Connection::~Connection() {
    // A timer handler still queued shares this state and sees the null, so it leaves the destroyed
    // socket alone.
    deadline_->socket = nullptr;
}

asio::awaitable<std::size_t> Connection::read_some(char* dst, std::size_t size,
                                                   SteadyClock::time_point deadline) {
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
    // Both conditions count: if bytes arrived just as the timer fired, ec is clear and the read
    // succeeds, while an abort without ran_out came from another cancel.
    if (ran_out && ec == asio::error::operation_aborted) {
        throw TooSlow("deadline");
    }
    if (ec) {
        throw boost::system::system_error(ec);
    }
    co_return n;
}

asio::awaitable<bool> Connection::write(std::string_view text, SteadyClock::duration stall) {
    asio::const_buffer data = asio::buffer(text);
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
        // The limit starts afresh for each wait, so a slow client that keeps taking bytes is not
        // cut off for the total time.
        arm(SteadyClock::now() + stall);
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

bool Connection::peer_has_closed() {
    return quorvel::peer_has_closed(socket_);
}

// Stray bytes read while the client is watched, and whom to tell when the watch ends.
struct Connection::Watch {
    std::array<char, 512> bytes{};
    std::function<void(bool gone)> on_end;
};

void Connection::watch_for_leaving(std::function<void(bool gone)> on_end) {
    auto watch = std::make_shared<Watch>();
    watch->on_end = std::move(on_end);
    read_stray(watch);
}

void Connection::read_stray(const std::shared_ptr<Watch>& watch) {
    // The shared watch keeps buffer and callback alive between rounds; `this` is captured bare, so
    // the connection must outlive the pending read.
    socket_.async_read_some(asio::buffer(watch->bytes),
                            [this, watch](const error_code& ec, std::size_t) {
                                if (!ec) {
                                    read_stray(watch);
                                    return;
                                }
                                // An abort means the watch was cancelled; other errors, end of
                                // file included, count as the client gone.
                                watch->on_end(ec != asio::error::operation_aborted);
                            });
}

void Connection::stop_watching() {
    error_code ignored;
    socket_.cancel(ignored);
}

void Connection::close() {
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

void Connection::arm(SteadyClock::time_point deadline) {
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

bool Connection::disarm() {
    // A handler already queued can no longer be cancelled; the raised generation makes it return
    // without effect.
    ++deadline_->generation;
    timer_.cancel();
    return deadline_->ran_out;
}

}  // namespace quorvel
