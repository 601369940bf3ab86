// Windows: the owning process from GetExtendedTcpTable, then that process's token user.

#include "server/peer_owner.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: iphlpapi.h needs its types.
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quorvel {
namespace {

namespace ip = boost::asio::ip;
using Endpoint = ip::tcp::endpoint;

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

std::optional<PeerOwner> detail::client_socket_owner(const Endpoint& server,
                                                     const Endpoint& client) {
    std::optional<DWORD> pid = windows_owning_pid(server, client);
    // Wine builds the table from the host's sockets and its own process list, and has been seen
    // to miss a connection accepted a moment before. A row found is final; a missing one is
    // asked again a few times, within about 25 ms, before the client counts as nobody's.
    constexpr DWORD pauses_ms[] = {1, 5, 20};
    for (const DWORD pause_ms : pauses_ms) {
        if (pid) {
            break;
        }
        ::Sleep(pause_ms);
        pid = windows_owning_pid(server, client);
    }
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
}

}  // namespace quorvel
