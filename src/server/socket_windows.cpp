#include "server/socket_ops.hpp"

#include <winsock2.h>

namespace quorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

void open_uninheritable(tcp::acceptor& acceptor, const tcp& protocol) {
    const SOCKET handle =
        ::WSASocketW(protocol.family(), protocol.type(), protocol.protocol(), nullptr, 0,
                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) {
        throw boost::system::system_error(
            error_code(::WSAGetLastError(), asio::error::get_system_category()), "WSASocketW");
    }
    error_code ec;
    acceptor.assign(protocol, handle, ec);
    if (ec) {
        ::closesocket(handle);
        throw boost::system::system_error(ec, "assign");
    }
}

// SO_REUSEADDR would let another program bind the very same port and take connections meant for
// the agent; SO_EXCLUSIVEADDRUSE forbids that, and Windows lets such a socket be bound beside
// TIME_WAIT connections anyway.
void set_bind_policy(tcp::acceptor& acceptor) {
    const BOOL on = TRUE;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        throw boost::system::system_error(
            error_code(::WSAGetLastError(), asio::error::get_system_category()),
            "SO_EXCLUSIVEADDRUSE");
    }
}

// SOMAXCONN here means "the most the provider allows".
int listen_backlog() {
    return asio::socket_base::max_listen_connections;
}

void keep_from_children(tcp::socket& socket) {
    const auto handle = static_cast<SOCKET>(socket.native_handle());
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

// Winsock has no MSG_DONTWAIT: ask first whether a read would return at once (zero timeout), and
// only then peek. A readable socket with nothing to peek has reached its end.
bool peer_has_closed(tcp::socket& socket) {
    const SOCKET handle = socket.native_handle();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval now{0, 0};
    const int ready = ::select(0, &readable, nullptr, nullptr, &now);
    if (ready <= 0) {
        return false;
    }
    char byte = 0;
    const int n = ::recv(handle, &byte, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK &&
                      ::WSAGetLastError() != WSAEINTR && ::WSAGetLastError() != WSAEMSGSIZE);
}

}  // namespace quorvel
