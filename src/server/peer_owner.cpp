// The lookup's shared part: IPv4-mapped addresses, the /proc/net table reader and the decision.
// Each system's own lookup is in peer_owner_<system>.cpp.

#include "server/peer_owner.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace quorvel {
namespace {

namespace ip = boost::asio::ip;
using Endpoint = ip::tcp::endpoint;

// The kernel keeps a socket reached through an IPv4-mapped IPv6 address among the IPv4 ones, so
// such an address is looked up (and compared) as the IPv4 address it stands for.
Endpoint unmapped(const Endpoint& endpoint) {
    const ip::address address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return Endpoint(ip::make_address_v4(ip::v4_mapped, address.to_v6()), endpoint.port());
    }
    return endpoint;
}

// A /proc/net table address ("0100007F:1F90" or 32 hex digits and a port): each group of eight
// digits is one 32-bit word of the address as the kernel holds it, printed as a number of this
// machine's byte order, so copying the number back gives the address bytes in network order.
std::optional<Endpoint> parse_table_endpoint(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view hex = text.substr(0, colon);
    const std::string_view port_hex = text.substr(colon + 1);
    if (hex.size() != 8 && hex.size() != 32) {
        return std::nullopt;
    }
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        std::uint32_t value = 0;
        const char* first = hex.data() + word * 8;
        const auto [end, error] = std::from_chars(first, first + 8, value, 16);
        if (error != std::errc() || end != first + 8) {
            return std::nullopt;
        }
        std::memcpy(bytes.data() + word * 4, &value, sizeof value);
    }
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
    if (error != std::errc() || end != port_hex.data() + port_hex.size() || port > 0xffff) {
        return std::nullopt;
    }
    ip::address address;
    if (hex.size() == 8) {
        address =
            ip::address_v4(ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
    } else {
        address = ip::address_v6(bytes);
    }
    return unmapped(Endpoint(address, static_cast<unsigned short>(port)));
}

}  // namespace

namespace detail {

std::optional<unsigned long> uid_from_proc_net_table(std::string_view table, const Endpoint& local,
                                                     const Endpoint& peer) {
    const Endpoint server = unmapped(local);
    const Endpoint client = unmapped(peer);
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, own, remote, state, queues, timer, retransmits, uid_text, timeout, inode;
        if (!(fields >> slot >> own >> remote >> state >> queues >> timer >> retransmits >>
              uid_text >> timeout >> inode)) {
            continue;
        }
        if (inode == "0") {  // no process holds it any more (closed, in TIME_WAIT)
            continue;
        }
        const auto own_end = parse_table_endpoint(own);
        const auto remote_end = parse_table_endpoint(remote);
        if (!own_end || !remote_end || *own_end != client || *remote_end != server) {
            continue;
        }
        unsigned long uid = 0;
        const auto [end, error] =
            std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
        if (error == std::errc() && end == uid_text.data() + uid_text.size()) {
            return uid;
        }
    }
    return std::nullopt;
}

}  // namespace detail

std::optional<PeerOwner> system_peer_owner(const Endpoint& local, const Endpoint& peer) {
    const Endpoint server = unmapped(local);
    const Endpoint client = unmapped(peer);
    if (server.address().is_v4() != client.address().is_v4()) {
        return std::nullopt;  // no TCP connection joins an IPv4 and an IPv6 address
    }
    return detail::client_socket_owner(server, client);
}

PeerDecision decide_peer(const std::optional<PeerOwner>& owner) {
    if (!owner) {
        return {false, "—"};
    }
    return {owner->same_user, owner->id};
}

}  // namespace quorvel
