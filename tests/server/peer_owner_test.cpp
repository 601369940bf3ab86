// The owner of the client end of real loopback connections, made here with plain sockets: this
// process's own connections, a client started as another user, pairs that do not exist, and the
// decision taken from the answer.

#include "server/peer_owner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

namespace quorvel {

void PrintTo(const PeerOwner& owner, std::ostream* out) {
    *out << "{uid " << owner.id << (owner.same_user ? ", same user}" : ", another user}");
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A listening socket on a loopback address and any connections accepted from it.
class Listener {
public:
    explicit Listener(const tcp::endpoint& where) : acceptor_(io_) {
        acceptor_.open(where.protocol());
        if (where.address().is_v6()) {
            // An IPv6 socket bound to an IPv4-mapped address takes IPv4 clients.
            acceptor_.set_option(asio::ip::v6_only(!where.address().to_v6().is_v4_mapped()));
        }
        acceptor_.bind(where);
        acceptor_.listen();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    asio::io_context& io() { return io_; }

    // The next connection, or nullopt when none arrives within the limit.
    std::optional<tcp::socket> accept_within(std::chrono::milliseconds limit) {
        std::optional<tcp::socket> accepted;
        acceptor_.async_accept([&](const boost::system::error_code& error, tcp::socket socket) {
            if (!error) {
                accepted.emplace(std::move(socket));
            }
        });
        io_.restart();
        io_.run_for(limit);
        if (!accepted) {
            acceptor_.cancel();
            io_.restart();
            io_.poll();
        }
        return accepted;
    }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
};

// A client connection of this process and the server's end of it.
struct Connection {
    tcp::socket client;
    tcp::socket server;

    tcp::endpoint local() const { return server.local_endpoint(); }
    tcp::endpoint peer() const { return server.remote_endpoint(); }
};

Connection connect_to(Listener& listener, const asio::ip::address& address) {
    tcp::socket client(listener.io());
    client.connect(tcp::endpoint(address, listener.port()));
    std::optional<tcp::socket> server = listener.accept_within(5s);
    if (!server) {
        throw std::runtime_error("the connection was not accepted");
    }
    return Connection{std::move(client), std::move(*server)};
}

std::string own_uid() {
    return std::to_string(::geteuid());
}

std::string read_text(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(PeerOwnerTest, OwnConnectionsAreFoundAsThisUser) {
    struct Case {
        const char* name;
        const char* listen;
        const char* connect;
        bool mapped;  // the server sees IPv4-mapped IPv6 addresses
    };
    const Case cases[] = {
        {"IPv4", "127.0.0.1", "127.0.0.1", false},
        {"IPv6", "::1", "::1", false},
        {"IPv4 client of an IPv6 listener", "::ffff:127.0.0.1", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(tcp::endpoint(asio::ip::make_address(c.listen), 0));
        const Connection connection = connect_to(listener, asio::ip::make_address(c.connect));
        ASSERT_EQ(connection.peer().address().is_v6() &&
                      connection.peer().address().to_v6().is_v4_mapped(),
                  c.mapped);
        const auto owner = system_peer_owner(connection.local(), connection.peer());
        ASSERT_TRUE(owner.has_value());
        EXPECT_EQ(*owner, (PeerOwner{own_uid(), true}));

        // The /proc/net tables, read where netlink is missing, tell the same.
        const char* table = std::string(c.connect) == "::1" ? "/proc/net/tcp6" : "/proc/net/tcp";
        const auto from_table = detail::uid_from_proc_net_table(
            read_text(table), connection.local(), connection.peer());
        ASSERT_TRUE(from_table.has_value());
        EXPECT_EQ(std::to_string(*from_table), own_uid());
    }
}

TEST(PeerOwnerTest, PairsWithoutAClientSocketAreNotFound) {
    Listener listener(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Connection connection = connect_to(listener, asio::ip::make_address("127.0.0.1"));
    const tcp::endpoint local = connection.local();
    const tcp::endpoint peer = connection.peer();
    const tcp::endpoint nobody_there(asio::ip::make_address("127.0.0.1"), 1);
    const tcp::endpoint v6_peer(asio::ip::make_address("::1"), peer.port());

    struct Case {
        const char* name;
        tcp::endpoint local, peer;
    };
    const Case cases[] = {
        {"no socket has that client port", local, nobody_there},
        {"another server port", tcp::endpoint(local.address(), 1), peer},
        {"another client address", local,
         tcp::endpoint(asio::ip::make_address("127.0.0.2"), peer.port())},
        {"an IPv4 server with an IPv6 client", local, v6_peer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(system_peer_owner(c.local, c.peer), std::nullopt);
        EXPECT_EQ(detail::uid_from_proc_net_table(read_text("/proc/net/tcp"), c.local, c.peer),
                  std::nullopt);
    }

    // A client that has closed its end: the socket lingers (FIN_WAIT2, then TIME_WAIT once the
    // server closes too) but no process owns it any more.
    ASSERT_TRUE(system_peer_owner(local, peer).has_value());
    connection.client.close();
    EXPECT_EQ(system_peer_owner(local, peer), std::nullopt);
    char byte = 0;
    boost::system::error_code error;
    connection.server.read_some(asio::buffer(&byte, 1), error);
    ASSERT_EQ(error, asio::error::eof);
    connection.server.close();
    EXPECT_EQ(system_peer_owner(local, peer), std::nullopt);
    EXPECT_EQ(detail::uid_from_proc_net_table(read_text("/proc/net/tcp"), local, peer),
              std::nullopt);
}

TEST(PeerOwnerTest, ClientOfAnotherUserIsFoundWithThatUsersId) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting a client as another user needs root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Listener listener(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string script =
        "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "; sleep 10";

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execlp("setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                 "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::optional<tcp::socket> server = listener.accept_within(10s);
    std::optional<PeerOwner> owner;
    if (server) {
        owner = system_peer_owner(server->local_endpoint(), server->remote_endpoint());
    }
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);

    ASSERT_TRUE(server.has_value()) << "the client started as nobody did not connect";
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(*owner, (PeerOwner{std::to_string(nobody->pw_uid), false}));
    EXPECT_EQ(decide_peer(owner), (PeerDecision{false, std::to_string(nobody->pw_uid)}));
}

TEST(PeerOwnerTest, OnlyAPeerOfThisUserIsAccepted) {
    struct Case {
        const char* name;
        std::optional<PeerOwner> owner;
        PeerDecision decision;
    };
    const Case cases[] = {
        {"same user", PeerOwner{"1000", true}, {true, "1000"}},
        {"root peer of a user agent", PeerOwner{"0", false}, {false, "0"}},
        {"another user", PeerOwner{"65534", false}, {false, "65534"}},
        {"owner unknown", std::nullopt, {false, "—"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide_peer(c.owner), c.decision);
    }
}

}  // namespace
}  // namespace quorvel
