/*
 * Common ground of the platform acceptors: the owner check before a connection is served, its
 * service as a coroutine, and the forced close at shutdown. serve() lists each connection in
 * connections_ while it runs, and close_all() walks that list. The list has no lock, so the two
 * must not run concurrently.
 */
#include "server/acceptor.hpp"

#include "core/logging.hpp"
#include "server/connection.hpp"
#include "server/logs.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace quorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The local end is read now because the Linux start() releases the listener, which then has no
// endpoint to give.
Acceptor::Acceptor(asio::io_context& ioc, tcp::acceptor& listener, RequestDriver& driver)
    : ioc_(ioc), listener_(listener), local_(listener.local_endpoint()), driver_(driver) {}

void Acceptor::close_all() {
    // Set before the closes, so that serve() does not report the failures they cause.
    closing_ = true;
    for (Connection* connection : connections_) {
        connection->close();
    }
}

bool Acceptor::peer_allowed(const tcp::endpoint& peer) const {
    const PeerOwnerLookup& peer_owner = driver_.limits().peer_owner;
    if (!peer_owner) {
        return true;
    }
    const PeerDecision decision = decide_peer(peer_owner(local_, peer));
    // Another user can connect in a loop: one line per connection would cost a write each and
    // fill the disk.
    if (!decision.accept &&
        driver_.handler().refusals().admit(server_log(), "conn.refused_other_user")) {
        server_log()->warn("conn.refused_other_user uid={}", decision.log_id);
    }
    return decision.accept;
}

asio::awaitable<void> Acceptor::serve(tcp::socket socket, tcp::endpoint peer,
                                      SteadyClock::time_point arrival, Work work) {
    Connection connection(std::move(socket));
    connections_.push_front(&connection);
    // A list iterator stays valid while other connections come and go.
    const auto registered = connections_.begin();
    try {
        co_await driver_.serve(connection, arrival, std::move(work));
    } catch (...) {
        if (!closing_) {
            report_connection_failure(peer, logging::format_trace(std::current_exception()));
        }
    }
    connection.close();
    // The entry points into this coroutine's frame, so it must go before the frame does.
    connections_.erase(registered);
}

void Acceptor::report_connection_failure(const tcp::endpoint& peer, const std::string& trace) {
    // Written outside the log, as the request parser's base reports such failures.
    const std::string text = fmt::format(
        "----------------------------------------\n"
        "Failure while processing a request from {}:{}\n{}\n"
        "----------------------------------------\n",
        peer.address().to_string(), peer.port(), trace);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quorvel
