// Systems without a lookup of their own: no owner is ever found, so the service refuses every
// peer rather than accept one it cannot tell apart from another user's.

#include "server/peer_owner.hpp"

namespace quorvel {

std::optional<PeerOwner> detail::client_socket_owner(const boost::asio::ip::tcp::endpoint&,
                                                     const boost::asio::ip::tcp::endpoint&) {
    return std::nullopt;
}

}  // namespace quorvel
