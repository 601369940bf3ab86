// Peer process for the TCP owner test: connects to 127.0.0.1:<port>, sends its process id as
// text, then waits until the other side closes the connection.
//   smoke_tcp_peer <port>
// winsock2.h must come before the other Windows headers.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: smoke_tcp_peer <port>\n");
        return 2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return 3;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "smoke_tcp_peer: connect failed: %d\n", WSAGetLastError());
        return 4;
    }
    const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
    if (send(s, pid.data(), static_cast<int>(pid.size()), 0) != static_cast<int>(pid.size())) {
        return 5;
    }
    char buffer[64];
    while (recv(s, buffer, sizeof buffer, 0) > 0) {
    }
    closesocket(s);
    WSACleanup();
    return 0;
}
