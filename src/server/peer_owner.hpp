#pragma once

// Which operating-system account opened the client end of a loopback connection. Any program of
// any user of the computer can connect to 127.0.0.1; only programs of the user who runs the agent
// may ask it for signatures. Self-contained: no other part of the server is needed.

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Who owns the client end of a loopback connection: an OS account id as text (the uid in decimal
// on Linux, the SID such as "S-1-5-21-...-1001" on Windows) and whether it is the account this
// process runs as.
struct PeerOwner {
    std::string id;
    bool same_user = false;

    bool operator==(const PeerOwner&) const = default;
};

// Looks up the owner of the client socket of an accepted connection; nullopt when it cannot be
// found.
using PeerOwnerLookup = std::function<std::optional<PeerOwner>(
    const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer)>;

// The operating system's lookup. `local` is our end of the accepted connection, `peer` the
// client's end. Linux asks the kernel for the one socket whose own address is `peer` and whose
// remote address is `local`; Windows finds that socket's process in GetExtendedTcpTable and
// compares that process's token user with this one's (the id is the SID as text); other systems
// find nothing.
std::optional<PeerOwner> system_peer_owner(const boost::asio::ip::tcp::endpoint& local,
                                           const boost::asio::ip::tcp::endpoint& peer);

// The decision the service acts on: accept only a peer of this same user; a peer of another user
// or one whose owner cannot be found is refused. `log_id` is what "conn.refused_other_user uid=%s"
// shows ("—" when unknown).
struct PeerDecision {
    bool accept;
    std::string log_id;

    bool operator==(const PeerDecision&) const = default;
};
PeerDecision decide_peer(const std::optional<PeerOwner>& owner);

namespace detail {

// The owner's uid of the client socket as /proc/net/tcp or /proc/net/tcp6 (`table`) lists it, or
// nullopt when no line has that pair of endpoints. Used only when netlink cannot be asked.
std::optional<unsigned long> uid_from_proc_net_table(std::string_view table,
                                                     const boost::asio::ip::tcp::endpoint& local,
                                                     const boost::asio::ip::tcp::endpoint& peer);

// The owner of the socket whose own address is `client` and whose remote address is `server`: the
// client's end of a connection the service accepted. Both endpoints are of one address family and
// neither is IPv4-mapped. Each system does this its own way: peer_owner_linux.cpp,
// peer_owner_windows.cpp or peer_owner_other.cpp, whichever the build chose.
std::optional<PeerOwner> client_socket_owner(const boost::asio::ip::tcp::endpoint& server,
                                             const boost::asio::ip::tcp::endpoint& client);

}  // namespace detail

}  // namespace quorvel
