// The cost of finding the owner of a connection's client end, paid once per accepted connection:
// the netlink exact-socket lookup against a plain getsockname on the same socket, and against
// reading /proc/net/tcp (the fallback) with as many idle loopback connections open as asked.

#include "server/peer_owner.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

template <typename F>
double per_second(int count, F&& body) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        body();
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    return count / took.count();
}

}  // namespace

int main(int argc, char** argv) {
    const int lookups = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int idle_connections = argc > 2 ? std::atoi(argv[2]) : 200;

    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<tcp::socket> clients;
    std::vector<tcp::socket> servers;
    for (int i = 0; i < idle_connections + 1; ++i) {
        clients.emplace_back(io).connect(acceptor.local_endpoint());
        servers.push_back(acceptor.accept());
    }
    tcp::socket& server = servers.front();
    const tcp::endpoint local = server.local_endpoint();
    const tcp::endpoint peer = server.remote_endpoint();

    int found = 0;
    const double netlink = per_second(
        lookups, [&] { found += quorvel::system_peer_owner(local, peer).has_value() ? 1 : 0; });
    const double baseline = per_second(lookups, [&] {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        ::getsockname(server.native_handle(), reinterpret_cast<sockaddr*>(&address), &length);
    });
    const int table_reads = std::max(1, lookups / 20);
    const double table = per_second(table_reads, [&] {
        std::ifstream file("/proc/net/tcp", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        found += quorvel::detail::uid_from_proc_net_table(text, local, peer).has_value() ? 1 : 0;
    });

    std::printf("owner of a loopback connection's client end, %d lookups, %d other connections\n",
                lookups, idle_connections);
    std::printf("  getsockname (baseline)      : %10.0f calls/s  %7.2f us each\n", baseline,
                1e6 / baseline);
    std::printf("  sock_diag exact lookup      : %10.0f lookups/s %6.2f us each\n", netlink,
                1e6 / netlink);
    std::printf("  /proc/net/tcp scan (fallback): %9.0f lookups/s %6.2f us each\n", table,
                1e6 / table);
    std::printf("  ratio lookup/baseline       : %10.1f\n", baseline / netlink);
    if (found != lookups + table_reads) {
        std::printf("  only %d of %d lookups found the owner\n", found, lookups + table_reads);
        return 1;
    }
    return 0;
}
