#pragma once

// The one part of the peer owner lookup each operating system does its own way; the shared part
// (IPv4-mapped addresses, the decision) is in peer_owner.cpp.

#include "server/peer_owner.hpp"

namespace quorvel::detail {

// The owner of the socket whose own address is `client` and whose remote address is `server`: the
// client's end of a connection the service accepted. Both endpoints are of one address family and
// neither is IPv4-mapped. peer_owner_linux.cpp, peer_owner_windows.cpp or peer_owner_other.cpp,
// whichever the build chose for the system.
std::optional<PeerOwner> client_socket_owner(const boost::asio::ip::tcp::endpoint& server,
                                             const boost::asio::ip::tcp::endpoint& client);

}  // namespace quorvel::detail
