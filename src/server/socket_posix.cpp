#include "server/socket_ops.hpp"

#include "core/files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

void open_uninheritable(tcp::acceptor& acceptor, const tcp& protocol) {
    const int handle =
        ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (handle < 0) {
        throw boost::system::system_error(error_code(errno, asio::error::get_system_category()),
                                          "socket");
    }
    error_code ec;
    acceptor.assign(protocol, handle, ec);
    if (ec) {
        ::close(handle);
        throw boost::system::system_error(ec, "assign");
    }
}

// SO_REUSEADDR on POSIX lets the socket be bound beside TIME_WAIT connections only, not shared.
void set_bind_policy(tcp::acceptor& acceptor) {
    acceptor.set_option(asio::socket_base::reuse_address(true));
}

// Linux caps the value given to listen() at net.core.somaxconn, read here so that the figure is
// the real one; a system without that file gets the constant.
int listen_backlog() {
    std::string text;
    if (!files::read_all("/proc/sys/net/core/somaxconn", text)) {
        const int most = std::atoi(text.c_str());
        if (most > 0) {
            return most;
        }
    }
    return asio::socket_base::max_listen_connections;
}

void keep_from_children(tcp::socket& socket) {
    const int handle = socket.native_handle();
    const int flags = ::fcntl(handle, F_GETFD);
    if (flags >= 0) {
        ::fcntl(handle, F_SETFD, flags | FD_CLOEXEC);
    }
}

bool peer_has_closed(tcp::socket& socket) {
    char byte = 0;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace quorvel
