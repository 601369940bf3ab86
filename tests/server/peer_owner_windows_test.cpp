// The Windows lookup of who owns the client end of a loopback connection: GetExtendedTcpTable
// for the owning process, then that process's token user.

#include "server/peer_owner.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connection from this process to itself, for each loopback address family.
TEST(WindowsPeerOwner, AClientOfThisProcessIsTheSameUser) {
    for (const asio::ip::address& loopback :
         {asio::ip::address(asio::ip::address_v4::loopback()),
          asio::ip::address(asio::ip::address_v6::loopback())}) {
        SCOPED_TRACE(loopback.to_string());
        asio::io_context io;
        tcp::acceptor acceptor(io);
        boost::system::error_code error;
        acceptor.open(loopback.is_v4() ? tcp::v4() : tcp::v6(), error);
        if (!error) {
            acceptor.bind(tcp::endpoint(loopback, 0), error);
        }
        if (error) {
            ASSERT_TRUE(loopback.is_v6()) << error.message();
            continue;  // no IPv6 loopback on this machine
        }
        acceptor.listen();
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        tcp::socket server = acceptor.accept();

        const auto owner = system_peer_owner(server.local_endpoint(), server.remote_endpoint());
        if (!owner) {
            QUORVEL_SKIP_UNDER_WINE(
                "GetExtendedTcpTable reports owning PID 0 for this process's own sockets, so the "
                "owner of the client end cannot be found");
        }
        ASSERT_TRUE(owner.has_value());
        EXPECT_TRUE(owner->same_user);
        EXPECT_EQ(owner->id.rfind("S-1-", 0), 0u) << owner->id;
        EXPECT_EQ(decide_peer(owner).accept, true);
    }
}

// The client's end is matched on all four values: the server's own end of the same connection,
// asked as if it were a client, is not found as that client.
TEST(WindowsPeerOwner, AnUnknownPairOfEndpointsHasNoOwner) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    const tcp::endpoint nowhere(asio::ip::address_v4::loopback(), 1);
    EXPECT_EQ(system_peer_owner(server.local_endpoint(), nowhere), std::nullopt);
    EXPECT_EQ(system_peer_owner(nowhere, server.remote_endpoint()), std::nullopt);
}

}  // namespace
}  // namespace quorvel
