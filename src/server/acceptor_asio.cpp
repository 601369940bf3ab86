// Elsewhere than Linux (Windows): a coroutine on the service's io_context takes the connections
// and starts one coroutine for each.

#include "server/acceptor.hpp"

#include "server/socket_ops.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

class AsioAcceptor final : public Acceptor {
public:
    AsioAcceptor(asio::io_context& ioc, tcp::acceptor& listener, RequestDriver& driver)
        : Acceptor(ioc, listener, driver) {}
    ~AsioAcceptor() override { stop_accepting(); }
    AsioAcceptor(const AsioAcceptor&) = delete;
    AsioAcceptor& operator=(const AsioAcceptor&) = delete;

    void start() override { asio::co_spawn(ioc_, accept_loop(), asio::detached); }
    void stop_accepting() override {
        error_code ignored;
        listener_.close(ignored);
    }

private:
    asio::awaitable<void> accept_loop();
};

asio::awaitable<void> AsioAcceptor::accept_loop() {
    asio::steady_timer pause(ioc_);
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await listener_.async_accept(peer, nothrow);
        if (ec == asio::error::operation_aborted || !listener_.is_open()) {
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
        asio::co_spawn(ioc_, serve(std::move(socket), peer, SteadyClock::now(), ReadHead{}),
                       asio::detached);
    }
}

}  // namespace

std::unique_ptr<Acceptor> Acceptor::make(asio::io_context& ioc, tcp::acceptor& listener,
                                         RequestDriver& driver) {
    return std::make_unique<AsioAcceptor>(ioc, listener, driver);
}

}  // namespace quorvel
