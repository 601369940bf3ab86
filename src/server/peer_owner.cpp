#include "server/peer_owner.hpp"

#include "core/files.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: iphlpapi.h needs its types.
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>
#endif

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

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

#if defined(__linux__)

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

#endif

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

#if defined(_WIN32)
namespace {

// The TCP connection table of one address family with owning process ids, or nothing.
std::vector<unsigned char> tcp_table(ULONG family) {
    std::vector<unsigned char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD status = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family,
                                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (status == NO_ERROR) {
            return buffer;
        }
        if (status != ERROR_INSUFFICIENT_BUFFER) {
            return {};
        }
        buffer.resize(size + 4096);  // connections come and go between the two calls
    }
    return {};
}

// The table keeps ports in network byte order in the low 16 bits of a DWORD.
unsigned short table_port(DWORD value) {
    return ntohs(static_cast<u_short>(value));
}

// The process owning the socket whose own address is `client` and whose remote address is
// `server`: the client's end of the connection the service accepted.
std::optional<DWORD> windows_owning_pid(const Endpoint& server, const Endpoint& client) {
    if (client.address().is_v4()) {
        const std::vector<unsigned char> buffer = tcp_table(AF_INET);
        if (buffer.empty()) {
            return std::nullopt;
        }
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        const auto client_bytes = client.address().to_v4().to_bytes();
        const auto server_bytes = server.address().to_v4().to_bytes();
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (std::memcmp(&row.dwLocalAddr, client_bytes.data(), 4) == 0 &&
                table_port(row.dwLocalPort) == client.port() &&
                std::memcmp(&row.dwRemoteAddr, server_bytes.data(), 4) == 0 &&
                table_port(row.dwRemotePort) == server.port()) {
                return row.dwOwningPid;
            }
        }
        return std::nullopt;
    }
    const std::vector<unsigned char> buffer = tcp_table(AF_INET6);
    if (buffer.empty()) {
        return std::nullopt;
    }
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    const auto client_bytes = client.address().to_v6().to_bytes();
    const auto server_bytes = server.address().to_v6().to_bytes();
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
        if (std::memcmp(row.ucLocalAddr, client_bytes.data(), 16) == 0 &&
            table_port(row.dwLocalPort) == client.port() &&
            std::memcmp(row.ucRemoteAddr, server_bytes.data(), 16) == 0 &&
            table_port(row.dwRemotePort) == server.port()) {
            return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The TOKEN_USER of a process (its account's SID), or nothing when the process cannot be asked:
// PROCESS_QUERY_LIMITED_INFORMATION is granted for the user's own processes, not for others'.
std::optional<std::vector<unsigned char>> process_user(DWORD pid) {
    const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return std::nullopt;
    }
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) {
        return std::nullopt;
    }
    const Handle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<unsigned char> user(size);
    if (!::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
        return std::nullopt;
    }
    return user;
}

}  // namespace
#endif

std::optional<PeerOwner> system_peer_owner(const Endpoint& local, const Endpoint& peer) {
#if defined(__linux__)
    const Endpoint server = unmapped(local);
    const Endpoint client = unmapped(peer);
    if (server.address().is_v4() != client.address().is_v4()) {
        return std::nullopt;  // no TCP connection joins an IPv4 and an IPv6 address
    }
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
#elif defined(_WIN32)
    const Endpoint server = unmapped(local);
    const Endpoint client = unmapped(peer);
    if (server.address().is_v4() != client.address().is_v4()) {
        return std::nullopt;
    }
    const std::optional<DWORD> pid = windows_owning_pid(server, client);
    // PID 0 is the idle process, which owns no socket: Windows gives it for a connection it has
    // no owner for (and Wine for every socket of the asking process).
    if (!pid || *pid == 0) {
        return std::nullopt;
    }
    std::optional<std::vector<unsigned char>> theirs = process_user(*pid);
    std::optional<std::vector<unsigned char>> ours = process_user(::GetCurrentProcessId());
    if (!theirs || !ours) {
        return std::nullopt;
    }
    PSID their_sid = reinterpret_cast<TOKEN_USER*>(theirs->data())->User.Sid;
    PSID our_sid = reinterpret_cast<TOKEN_USER*>(ours->data())->User.Sid;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(their_sid, &text)) {
        return std::nullopt;
    }
    std::string id;
    for (const wchar_t* c = text; *c != 0; ++c) {
        id += static_cast<char>(*c);  // "S-1-5-21-...": ASCII only
    }
    ::LocalFree(text);
    return PeerOwner{id, ::EqualSid(their_sid, our_sid) != FALSE};
#else
    (void)local;
    (void)peer;
    return std::nullopt;
#endif
}

PeerDecision decide_peer(const std::optional<PeerOwner>& owner) {
    if (!owner) {
        return {false, "—"};
    }
    return {owner->same_user, owner->id};
}

}  // namespace quorvel
