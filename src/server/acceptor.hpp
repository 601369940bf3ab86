#pragma once

// Takes the connections of the listening socket and serves each with the request driver, one
// coroutine per connection on the service's io_context. One implementation per platform, chosen
// by the build: on Linux a thread of its own takes the connections (acceptor_linux.cpp),
// elsewhere a coroutine does (acceptor_asio.cpp).

#include "server/request_driver.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <string>

namespace quorvel {

class Connection;

// The connections of one listening socket.
class Acceptor {
public:
    // This platform's acceptor for `listener` (bound and listening), serving on `ioc`.
    static std::unique_ptr<Acceptor> make(boost::asio::io_context& ioc,
                                          boost::asio::ip::tcp::acceptor& listener,
                                          RequestDriver& driver);
    virtual ~Acceptor() = default;
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Begins taking connections.
    virtual void start() = 0;
    // Takes no new connection; returns once the connection being taken (if any) is handed over.
    virtual void stop_accepting() = 0;
    // Ends the connections still open once the grace time after the stop flag has passed.
    void close_all();
    std::size_t open_connections() const { return connections_.size(); }

protected:
    Acceptor(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor& listener,
             RequestDriver& driver);

    // Whether the connection's owner may be served; logs and refuses the others.
    bool peer_allowed(const boost::asio::ip::tcp::endpoint& peer) const;
    // One connection from `work` to its end.
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket,
                                       boost::asio::ip::tcp::endpoint peer,
                                       SteadyClock::time_point arrival, Work work);
    // A failure no endpoint answered, written outside the log.
    static void report_connection_failure(const boost::asio::ip::tcp::endpoint& peer,
                                          const std::string& trace);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::acceptor& listener_;
    const boost::asio::ip::tcp::endpoint local_;  // the local end of every connection
    RequestDriver& driver_;

private:
    std::list<Connection*> connections_;
    bool closing_ = false;  // connections are being closed by the service itself
};

}  // namespace quorvel
