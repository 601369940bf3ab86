#pragma once

// What the service asks of the system's sockets beyond what Asio offers; one source file per
// platform (socket_posix.cpp, socket_windows.cpp).

#include <boost/asio/ip/tcp.hpp>

namespace quorvel {

// The listening socket is made by hand so that it is never inherited, not even for an instant
// (Asio opens its sockets inheritable): a program the agent starts, such as the document viewer,
// would otherwise keep the port after the agent ends, and the next start would find it taken.
void open_uninheritable(boost::asio::ip::tcp::acceptor& acceptor,
                        const boost::asio::ip::tcp& protocol);

// The listening socket may be bound while an old connection of a previous run lingers in
// TIME_WAIT, but never shared.
void set_bind_policy(boost::asio::ip::tcp::acceptor& acceptor);

// The longest queue of connections not yet taken that the system allows: a flood of connections
// (another user's, refused one by one) must not leave the user's own no room to wait.
int listen_backlog();

// An accepted socket that came from Asio, made uninheritable before it is used.
void keep_from_children(boost::asio::ip::tcp::socket& socket);

// Whether the client has closed its end of the connection (or reset it), without taking any byte
// it sent.
bool peer_has_closed(boost::asio::ip::tcp::socket& socket);

}  // namespace quorvel
