// A page's request made from inside the Wine prefix, as a program of the same user: sends the
// bytes of REQUEST_FILE to 127.0.0.1:PORT, then writes everything the agent answers, until it
// closes the connection, to ANSWER_FILE (first to ANSWER_FILE.part, renamed when complete).
//   windows_http_client PORT REQUEST_FILE ANSWER_FILE
// The agent admits only programs of its own user, which it finds through Windows' table of TCP
// connections: a client on the Linux side of Wine has no entry there.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: windows_http_client PORT REQUEST_FILE ANSWER_FILE\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const std::string request{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "windows_http_client: cannot read %s\n", argv[2]);
        return 2;
    }
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        return 3;
    }
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::fprintf(stderr, "windows_http_client: connect failed: %d\n", WSAGetLastError());
        return 4;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        const int n = send(s, request.data() + sent, static_cast<int>(request.size() - sent), 0);
        if (n <= 0) {
            std::fprintf(stderr, "windows_http_client: send failed: %d\n", WSAGetLastError());
            return 5;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[65536];
    for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    closesocket(s);
    WSACleanup();
    const std::string part = std::string(argv[3]) + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
        if (!out) {
            return 6;
        }
    }
    return MoveFileExA(part.c_str(), argv[3], MOVEFILE_REPLACE_EXISTING) ? 0 : 7;
}
