// Winsock behaviour the agent's loopback server relies on: exclusive use of its port, and finding
// which process (and which user) is on the other end of a loopback connection.
#include "smoke_support.hpp"

// winsock2.h must come before the other Windows headers.
#include <winsock2.h>

#include <iphlpapi.h>
#include <sddl.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

class Winsock : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0); }
    void TearDown() override { WSACleanup(); }

private:
    WSADATA wsa_{};
};

struct Socket {
    SOCKET s = INVALID_SOCKET;
    Socket() = default;
    explicit Socket(SOCKET raw) : s(raw) {}
    Socket(Socket&& other) noexcept : s(other.s) { other.s = INVALID_SOCKET; }
    Socket(const Socket&) = delete;
    ~Socket() {
        if (s != INVALID_SOCKET) {
            closesocket(s);
        }
    }
};

Socket tcp_socket() {
    return Socket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

sockaddr_in loopback(u_short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

u_short local_port(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

int set_bool_option(SOCKET s, int name, BOOL value) {
    return setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// Binds to 127.0.0.1:port; 0 on success, else the WSA error.
int bind_loopback(SOCKET s, u_short port) {
    sockaddr_in a = loopback(port);
    return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : WSAGetLastError();
}

TEST_F(Winsock, ExclusiveAddressUseKeepsEveryOtherSocketOffTheListeningPort) {
    Socket owner = tcp_socket();
    ASSERT_NE(owner.s, INVALID_SOCKET);
    ASSERT_EQ(set_bool_option(owner.s, SO_EXCLUSIVEADDRUSE, TRUE), 0)
        << smoke::error_text(static_cast<DWORD>(WSAGetLastError()));
    BOOL value = FALSE;
    int len = sizeof value;
    ASSERT_EQ(
        getsockopt(owner.s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&value), &len),
        0);
    EXPECT_TRUE(value);
    ASSERT_EQ(bind_loopback(owner.s, 0), 0);
    ASSERT_EQ(listen(owner.s, SOMAXCONN), 0);
    const u_short port = local_port(owner.s);

    // A later socket may not take the port, with or without SO_REUSEADDR.
    for (bool reuse : {false, true}) {
        Socket intruder = tcp_socket();
        if (reuse) {
            ASSERT_EQ(set_bool_option(intruder.s, SO_REUSEADDR, TRUE), 0);
        }
        const int error = bind_loopback(intruder.s, port);
        EXPECT_TRUE(error == WSAEADDRINUSE || error == WSAEACCES)
            << (reuse ? "with" : "without") << " SO_REUSEADDR, bind gave "
            << (error == 0 ? std::string("success") : smoke::error_text(static_cast<DWORD>(error)));
    }

    // Once the owner is closed the port is free again for the next run of the agent.
    closesocket(owner.s);
    owner.s = INVALID_SOCKET;
    Socket next = tcp_socket();
    ASSERT_EQ(set_bool_option(next.s, SO_EXCLUSIVEADDRUSE, TRUE), 0);
    EXPECT_EQ(bind_loopback(next.s, port), 0);
}

// Why the agent must not keep Linux's SO_REUSEADDR on Windows: there the option lets a second
// socket that also sets it bind the same address and port, next to the listening one.
TEST_F(Winsock, ReuseAddressOnBothSocketsLetsASecondSocketShareTheListeningPort) {
    Socket owner = tcp_socket();
    ASSERT_EQ(set_bool_option(owner.s, SO_REUSEADDR, TRUE), 0);
    ASSERT_EQ(bind_loopback(owner.s, 0), 0);
    ASSERT_EQ(listen(owner.s, SOMAXCONN), 0);
    Socket intruder = tcp_socket();
    ASSERT_EQ(set_bool_option(intruder.s, SO_REUSEADDR, TRUE), 0);
    const int error = bind_loopback(intruder.s, local_port(owner.s));
    SMOKE_SKIP_IF_WINE_DIFFERS(error != 0, "the second SO_REUSEADDR socket's bind was refused with "
                                               << smoke::error_text(static_cast<DWORD>(error))
                                               << ", so the exclusive-use test above cannot tell "
                                                  "SO_EXCLUSIVEADDRUSE from Wine's own refusal");
    EXPECT_EQ(error, 0) << smoke::error_text(static_cast<DWORD>(error));
}

// Rows of the IPv4 TCP table with their owning process ids.
std::vector<MIB_TCPROW_OWNER_PID> tcp_table() {
    std::vector<unsigned char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD r =
            GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        if (r == NO_ERROR) {
            auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buffer.data());
            return {table->table, table->table + table->dwNumEntries};
        }
        if (r != ERROR_INSUFFICIENT_BUFFER) {
            ADD_FAILURE() << "GetExtendedTcpTable: " << smoke::error_text(r);
            return {};
        }
        buffer.resize(size + 4096);
    }
    ADD_FAILURE() << "GetExtendedTcpTable kept growing";
    return {};
}

std::optional<MIB_TCPROW_OWNER_PID> find_row(const std::vector<MIB_TCPROW_OWNER_PID>& rows,
                                             u_short local, u_short remote, DWORD state) {
    for (const auto& row : rows) {
        if (row.dwLocalAddr == htonl(INADDR_LOOPBACK) &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == local && row.dwState == state &&
            (state == MIB_TCP_STATE_LISTEN ||
             ntohs(static_cast<u_short>(row.dwRemotePort)) == remote)) {
            return row;
        }
    }
    return std::nullopt;
}

// The SID of the user a process runs as, as "S-1-5-...".
std::string process_user_sid(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        ADD_FAILURE() << "OpenProcess(" << pid << "): " << smoke::error_text(GetLastError());
        return {};
    }
    HANDLE token = nullptr;
    BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    DWORD open_error = GetLastError();
    CloseHandle(process);
    if (!opened) {
        ADD_FAILURE() << "OpenProcessToken: " << smoke::error_text(open_error);
        return {};
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::string text;
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = smoke::to_utf8(sid);
            LocalFree(sid);
        }
    } else {
        ADD_FAILURE() << "GetTokenInformation(TokenUser): " << smoke::error_text(GetLastError());
    }
    CloseHandle(token);
    return text;
}

bool wait_readable(SOCKET s, std::chrono::seconds timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{static_cast<long>(timeout.count()), 0};
    return select(0, &set, nullptr, nullptr, &tv) == 1;
}

TEST_F(Winsock, TcpTableNamesTheProcessAndUserOnEachEndOfALoopbackConnection) {
    Socket listener = tcp_socket();
    ASSERT_EQ(bind_loopback(listener.s, 0), 0);
    ASSERT_EQ(listen(listener.s, 4), 0);
    const u_short server_port = local_port(listener.s);

    // The peer is another process, as a browser would be.
    const std::wstring peer = (smoke::executable_dir() / L"smoke_tcp_peer.exe").wstring();
    std::wstring command = L"\"" + peer + L"\" " + std::to_wstring(server_port);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(peer.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &child))
        << "CreateProcessW: " << smoke::error_text(GetLastError());
    std::unique_ptr<void, decltype(&CloseHandle)> child_process(child.hProcess, &CloseHandle);
    CloseHandle(child.hThread);

    ASSERT_TRUE(wait_readable(listener.s, std::chrono::seconds(30))) << "the peer never connected";
    Socket connection(accept(listener.s, nullptr, nullptr));
    ASSERT_NE(connection.s, INVALID_SOCKET);
    sockaddr_in peer_address{};
    int len = sizeof peer_address;
    getpeername(connection.s, reinterpret_cast<sockaddr*>(&peer_address), &len);
    const u_short peer_port = ntohs(peer_address.sin_port);

    ASSERT_TRUE(wait_readable(connection.s, std::chrono::seconds(30)));
    char said[32] = {};
    ASSERT_GT(recv(connection.s, said, sizeof said - 1, 0), 0);
    EXPECT_EQ(std::stoul(said), child.dwProcessId) << "the peer's own GetCurrentProcessId";

    // Same user on both ends, read from each process's token.
    const std::string own_sid = process_user_sid(GetCurrentProcessId());
    const std::string peer_sid = process_user_sid(child.dwProcessId);
    EXPECT_EQ(own_sid.rfind("S-1-5-", 0), 0u) << own_sid;
    EXPECT_EQ(peer_sid, own_sid);
    std::printf("token user: %s\n", own_sid.c_str());

    const auto rows = tcp_table();
    const auto listening = find_row(rows, server_port, 0, MIB_TCP_STATE_LISTEN);
    const auto server_end = find_row(rows, server_port, peer_port, MIB_TCP_STATE_ESTAB);
    const auto peer_end = find_row(rows, peer_port, server_port, MIB_TCP_STATE_ESTAB);

    // Close the connection so that the peer ends, whatever happens below.
    shutdown(connection.s, SD_BOTH);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
    DWORD exit_code = 1;
    GetExitCodeProcess(child.hProcess, &exit_code);
    EXPECT_EQ(exit_code, 0u);

    ASSERT_TRUE(listening && server_end && peer_end)
        << "rows found: listening " << listening.has_value() << ", server end "
        << server_end.has_value() << ", peer end " << peer_end.has_value() << " among "
        << rows.size();
    std::printf(
        "owning pids: listening %lu, server end %lu, peer end %lu (this process %lu, peer %lu)\n",
        listening->dwOwningPid, server_end->dwOwningPid, peer_end->dwOwningPid,
        GetCurrentProcessId(), child.dwProcessId);
    // The other process's end: what the agent asks about a browser's connection.
    EXPECT_EQ(peer_end->dwOwningPid, child.dwProcessId);
    // This process's own sockets.
    SMOKE_SKIP_IF_WINE_DIFFERS(
        listening->dwOwningPid != GetCurrentProcessId() ||
            server_end->dwOwningPid != GetCurrentProcessId(),
        "GetExtendedTcpTable(TCP_TABLE_OWNER_PID_ALL) gives owning PID "
            << listening->dwOwningPid << " (listening) and " << server_end->dwOwningPid
            << " (server end) for the calling process's own sockets, which is "
            << GetCurrentProcessId() << "; the peer process's socket was reported correctly");
    EXPECT_EQ(listening->dwOwningPid, GetCurrentProcessId());
    EXPECT_EQ(server_end->dwOwningPid, GetCurrentProcessId());
}

}  // namespace
