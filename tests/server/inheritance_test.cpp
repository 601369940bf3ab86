// No descriptor of the service outlives the agent in a program it starts: a document viewer
// started while the service runs must not be given the listening socket (it would keep the port
// after a crash), a connection or the netlink socket of the owner lookup.

#include "server_test_support.hpp"
#include "support/descriptors.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <optional>

namespace quorvel::test {
namespace {

// What the service's socket behind a descriptor is, or nullopt for anything else (the test's own
// client sockets included).
std::optional<std::string> service_socket_kind(int fd, unsigned short service_port) {
    int domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
        return std::nullopt;  // not a socket
    }
    if (domain == AF_NETLINK) {
        return "netlink socket of the owner lookup";
    }
    sockaddr_storage local{};
    length = sizeof local;
    if (domain != AF_INET || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) != service_port) {
        return std::nullopt;
    }
    int listening = 0;
    length = sizeof listening;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
    return listening ? "listening socket" : "accepted connection";
}

TEST(Inheritance, AProgramStartedWhileTheServiceRunsHoldsNoneOfItsDescriptors) {
    const std::vector<OpenDescriptor> before = open_descriptors();
    auto cfg = make_test_config();
    RunningServer server(*cfg);
    // A served request makes the owner lookup open its socket; a request whose head has not
    // ended keeps its connection open in the service.
    ASSERT_EQ(http_exchange(server.port(), allowed_request("GET", "/health")).status, 200);
    RawClient held("127.0.0.1", server.port());
    held.send("GET /hea");

    std::map<std::string, OpenDescriptor> found;
    std::vector<OpenDescriptor> service_opened;
    ASSERT_TRUE(eventually([&] {
        found.clear();
        service_opened.clear();
        for (const OpenDescriptor& d : opened_since(before)) {
            const auto kind = service_socket_kind(d.fd, server.port());
            if (kind) {
                found[*kind] = d;
            }
            // The test's own client sockets are the test's; anything else was opened by the
            // service (or the libraries it uses) while it started and served.
            const bool test_client = !kind && d.target.rfind("socket:", 0) == 0;
            if (!test_client) {
                service_opened.push_back(d);
            }
        }
        return found.size() == 3;
    })) << "found "
        << found.size() << " of the service's three kinds of socket";

    const std::set<OpenObject> inherited = inherited_by_a_child();
    for (const auto& [kind, d] : found) {
        EXPECT_EQ(inherited.count(d.object), 0u) << kind << " (" << d.target << ") is inherited";
    }
    for (const OpenDescriptor& d : service_opened) {
        EXPECT_EQ(inherited.count(d.object), 0u)
            << "descriptor " << d.fd << " (" << d.target << ") is inherited";
    }
}

}  // namespace
}  // namespace quorvel::test
