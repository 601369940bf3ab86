// Linux: the kernel's socket diagnostics over netlink, or the /proc/net tables where netlink
// cannot be asked.

#include "server/peer_owner.hpp"

#include "core/files.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace quorvel {
namespace {

namespace ip = boost::asio::ip;
using Endpoint = ip::tcp::endpoint;

enum class Answer { found, not_found, unavailable };

struct DiagResult {
    Answer answer = Answer::unavailable;
    std::uint32_t uid = 0;
};

// The netlink socket of this thread, opened on first use and kept: every connection is looked up,
// and opening a socket for each would cost more than the lookup itself. A socket that fails is
// closed and opened again at the next lookup.
class DiagSocket {
public:
    ~DiagSocket() { reset(); }
    int get() {
        if (fd_ < 0) {
            fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            if (fd_ >= 0) {
                // The kernel answers while handling the send, so the answer is normally waiting
                // already; the limit only guards against a kernel that never answers.
                const timeval limit{1, 0};
                ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            }
        }
        return fd_;
    }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    std::uint32_t next_sequence() { return ++sequence_; }

private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

void put_address(const ip::address& address, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof out);
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out, bytes.data(), bytes.size());
    }
}

DiagResult read_diag_answer(nlmsghdr* first, unsigned int length);

// One exact-socket request to the kernel's socket diagnostics: the TCP socket whose own end is
// `client` and whose other end is `server`. No dump is asked for, so the cost does not grow with
// the number of sockets on the machine.
DiagResult ask_sock_diag(const Endpoint& server, const Endpoint& client) {
    thread_local DiagSocket socket;
    const int fd = socket.get();
    if (fd < 0) {
        return {};
    }
    const std::uint32_t sequence = socket.next_sequence();

    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = client.address().is_v4() ? AF_INET : AF_INET6;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = htons(client.port());
    request.body.id.idiag_dport = htons(server.port());
    put_address(client.address(), request.body.id.idiag_src);
    put_address(server.address(), request.body.id.idiag_dst);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        socket.reset();
        return {};
    }

    alignas(nlmsghdr) char buffer[8192];
    // An answer to an earlier request whose wait ran out may come first: it is skipped.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received <= 0) {
            socket.reset();
            return {};
        }
        auto length = static_cast<unsigned int>(received);
        auto* first = reinterpret_cast<nlmsghdr*>(buffer);
        if (NLMSG_OK(first, length) && first->nlmsg_seq != sequence) {
            continue;
        }
        return read_diag_answer(first, length);
    }
    socket.reset();
    return {};
}

DiagResult read_diag_answer(nlmsghdr* first, unsigned int length) {
    for (auto* message = first; NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                return {};
            }
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            if (error->error == -ENOENT) {
                return {Answer::not_found, 0};
            }
            return {};
        }
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            continue;
        }
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // Without an inode no process holds the socket any more (closed, in TIME_WAIT): the
        // kernel then gives uid 0, which says nothing about who connected.
        if (found->idiag_inode == 0) {
            return {Answer::not_found, 0};
        }
        return {Answer::found, found->idiag_uid};
    }
    return {};
}

std::optional<std::string> read_text(const char* path) {
    // Read as every file of the agent is, never inheritable by a program started meanwhile.
    std::string text;
    if (files::read_all(path, text)) {
        return std::nullopt;
    }
    return text;
}

// Only for a kernel without socket diagnostics (or a sandbox that forbids netlink): these tables
// list every TCP socket of the machine, TIME_WAIT ones included, so reading them costs more the
// busier the machine is.
std::optional<unsigned long> uid_from_proc_tables(const Endpoint& server, const Endpoint& client) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (const auto text = read_text(table)) {
            if (auto uid = detail::uid_from_proc_net_table(*text, server, client)) {
                return uid;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<PeerOwner> detail::client_socket_owner(const Endpoint& server,
                                                     const Endpoint& client) {
    std::optional<unsigned long> uid;
    const DiagResult diag = ask_sock_diag(server, client);
    if (diag.answer == Answer::found) {
        uid = diag.uid;
    } else if (diag.answer == Answer::unavailable) {
        uid = uid_from_proc_tables(server, client);
    }
    if (!uid) {
        return std::nullopt;
    }
    // The process never changes its user: asked once.
    static const auto own_uid = static_cast<unsigned long>(::geteuid());
    return PeerOwner{std::to_string(*uid), *uid == own_uid};
}

}  // namespace quorvel
