/*
 * Gives the server tests their two ends of a conversation: a real server on its own thread and a
 * blocking socket client that sends raw request text. RunningServer asks for port 0 and its
 * constructor returns only once the real port is known; a RawClient then connects to that port,
 * sends, and reads until the connection ends, and parse_response splits the bytes it got.
 * ScriptedConfirmer stands in for the user and answers each signature question from its callback.
 * The configuration and any confirmer installed in it are used by reference from the server's
 * thread, so they must outlive the RunningServer.
 */
#include "server_test_support.hpp"

#include "core/logging.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <spdlog/sinks/base_sink.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quorvel::test {
namespace {

// ASCII header names are compared byte by byte. The casts matter: std::tolower is undefined for a
// negative char, which a byte above 127 is where char is signed.
bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The few socket calls whose form differs on Windows (Winsock is started by Boost.Asio's own
// static initialiser, which every program linking the server has).
#if defined(_WIN32)
int socket_error() {
    return ::WSAGetLastError();
}
// Reads the last socket error itself, so nothing that could overwrite that error may run between
// the failed call and this one.
[[noreturn]] void fail_errno(const char* what) {
    throw std::system_error(socket_error(), std::system_category(), what);
}
bool interrupted(int error) {
    return error == WSAEINTR;
}
bool was_reset(int error) {
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}
void close_socket(int fd) {
    ::closesocket(static_cast<SOCKET>(fd));
}
void set_io_bound(int fd, int seconds) {
    // Winsock takes these two timeouts as a DWORD of milliseconds, where POSIX takes a timeval.
    const DWORD ms = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&ms), sizeof ms);
    ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_SNDTIMEO,
                 reinterpret_cast<const char*>(&ms), sizeof ms);
}
constexpr int SEND_FLAGS = 0;
constexpr int SHUT_WRITE = SD_SEND;
#else
int socket_error() {
    return errno;
}
[[noreturn]] void fail_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}
bool interrupted(int error) {
    return error == EINTR;
}
bool was_reset(int error) {
    return error == ECONNRESET;
}
void close_socket(int fd) {
    ::close(fd);
}
void set_io_bound(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
// Without this flag, writing to a connection the peer has closed raises SIGPIPE and ends the whole
// test process. With it the call fails with EPIPE, and RawClient::send throws, which a test can
// catch.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int SHUT_WRITE = SHUT_WR;
#endif

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ieq(n, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::vector<std::string> HttpResponse::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
}

std::optional<int> thread_count() {
#if defined(__linux__)
    std::thread([] {}).join();
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // The line reads like "Threads:\t12"; substr(8) drops the label and stoi skips the
            // tab.
            return std::stoi(line.substr(8));
        }
    }
#endif
    return std::nullopt;
}

HttpResponse parse_response(std::string raw) {
    HttpResponse r;
    r.raw = std::move(raw);
    const std::size_t head_end = r.raw.find("\r\n\r\n");
    // Without the blank line that ends the head only raw is filled in: status stays 0 and complete
    // stays false. Tests read status 0 as "no answer arrived".
    if (head_end == std::string::npos) {
        return r;
    }
    std::size_t pos = r.raw.find("\r\n");
    r.status_line = r.raw.substr(0, pos);
    // "HTTP/1.0 200 OK" has its code at offset 9, three characters long, so 12 is the shortest
    // line that holds one.
    if (r.status_line.size() >= 12) {
        r.status = std::atoi(r.status_line.substr(9, 3).c_str());
    }
    // pos stands on the CRLF that ends the previous line, so each header starts two characters
    // later. The last header ends exactly at head_end, which stops the loop; an answer without
    // headers has pos equal to head_end from the start and skips it.
    while (pos < head_end) {
        const std::size_t start = pos + 2;
        const std::size_t end = r.raw.find("\r\n", start);
        const std::string line = r.raw.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = end;
    }
    r.body = r.raw.substr(head_end + 4);
    const auto length = r.header("Content-Length");
    // Without a Content-Length the closing of the connection marks the end of the body, so
    // whatever arrived counts as whole. With one, the sizes must match exactly: 90 bytes of an
    // announced 100 is incomplete, and so is 101.
    r.complete = length ? r.body.size() == std::stoul(*length) : true;
    return r;
}

RawClient::RawClient(const std::string& host, unsigned short port) {
    // A colon occurs only in an IPv6 literal. The host must be a numeric address, because
    // inet_pton resolves no names.
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = static_cast<int>(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0));
    if (fd_ < 0) fail_errno("socket");
    set_io_bound(fd_, 20);  // a hung server fails the test instead of blocking it
    int rc;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        // The error is saved first because closing the socket may replace it. The socket is closed
        // by hand because the destructor does not run for an object whose constructor throws.
        const int saved = socket_error();
        close_socket(fd_);
        throw std::system_error(saved, std::system_category(), "connect");
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) close_socket(fd_);
}

// One call may take only part of the data, so the loop drops what was accepted and sends the rest.
// An interrupted call is repeated with the same bytes; other errors throw, which is how tests with
// slow uploads notice that they were cut off.
void RawClient::send(std::string_view data) {
    while (!data.empty()) {
        const auto n = ::send(fd_, data.data(), static_cast<int>(data.size()), SEND_FLAGS);
        if (n < 0) {
            if (interrupted(socket_error())) continue;
            fail_errno("send");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Ends only the sending direction: the server sees the end of the stream while its answer can
// still be read.
void RawClient::shutdown_write() {
    ::shutdown(fd_, SHUT_WRITE);
}

bool RawClient::readable_within(std::chrono::milliseconds wait) {
#if defined(_WIN32)
    WSAPOLLFD p{static_cast<SOCKET>(fd_), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, static_cast<int>(wait.count())) > 0;
#else
    pollfd p{fd_, POLLIN, 0};
    // Consumes nothing. A closed or failed connection also makes poll return a positive count, so
    // true does not promise data; a timeout gives 0 and a failed poll -1, both false.
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
#endif
}

HttpResponse RawClient::read_response() {
    std::string raw;
    char buf[64 * 1024];
    bool reset = false;
    while (true) {
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            raw.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) break;
        const int error = socket_error();
        if (interrupted(error)) continue;
        if (was_reset(error)) {
            // Bytes received before the reset are kept and parsed, so an answer that arrived ahead
            // of it still shows its status.
            reset = true;
            break;
        }
        fail_errno("recv");  // includes the receive bound running out
    }
    HttpResponse r = parse_response(std::move(raw));
    // Set after parsing, since parse_response builds a fresh object and knows nothing of the
    // connection.
    r.reset = reset;
    return r;
}

HttpResponse http_exchange(unsigned short port, std::string_view request, const std::string& host) {
    RawClient client(host, port);
    client.send(request);
    return client.read_response();
}

// Leaving Content-Length to the caller lets a test announce a body of 1000 bytes and send none or
// only a few of them.
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.0\r\n");
    for (const auto& [name, value] : headers) {
        out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("\r\n").append(body);
    return out;
}

std::string allowed_request(std::string_view method, std::string_view target,
                            std::string_view body) {
    std::vector<std::pair<std::string, std::string>> headers{{"Origin", TEST_ORIGIN}};
    // A POST with an empty body still announces "Content-Length: 0"; a GET or OPTIONS without a
    // body carries no such header.
    if (!body.empty() || method == "POST") {
        headers.emplace_back("Content-Length", std::to_string(body.size()));
    }
    return request_text(method, target, headers, body);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once even with a zero limit,
    // and once more after the last sleep. A slow `done` can overrun the limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::unique_ptr<AgentState> make_test_config() {
    auto cfg = std::make_unique<AgentState>();
    cfg->server.allowed_origins = merge_allowed_origins({TEST_ORIGIN});
    return cfg;
}

ServerLimits test_limits(std::chrono::milliseconds stall) {
    ServerLimits limits;
    limits.head_deadline = stall;
    limits.upload_window = stall;
    // A client busy copying a large answer may pause longer than the other bounds under a
    // sanitizer; the write bound keeps its own, longer value.
    limits.write_stall = std::max(stall, std::chrono::milliseconds(10000));
    limits.confirm_timeout = std::chrono::seconds(20);
    limits.stop_grace = std::chrono::seconds(1);
    if (const auto wine = wine_version()) {
        // Wine's GetExtendedTcpTable gives owning PID 0 for every socket of the asking process, so
        // the real lookup cannot find the owner of this process's own test clients and the
        // service would refuse them all. Under Wine only, a lookup that finds nothing counts as
        // this user; a lookup that finds an owner is used as it is. The lookup itself is tested
        // in peer_owner_windows_test.cpp, where Wine's case is skipped with this reason.
        static const bool told = [&] {
            // The initialiser of a local static runs once per process, so the notice is printed
            // once however often limits are requested.
            std::fprintf(stderr,
                         "Wine %s: owning PID 0 for this process's own sockets; test clients "
                         "whose owner is not found are taken as this user\n",
                         wine->c_str());
            return true;
        }();
        (void)told;
        limits.peer_owner = [](const auto& local, const auto& peer) -> std::optional<PeerOwner> {
            if (auto owner = system_peer_owner(local, peer)) {
                return owner;
            }
            return PeerOwner{"wine-own-process", true};
        };
    }
    return limits;
}

RunningServer::RunningServer(AgentState& cfg, const std::string& host, ServerLimits limits,
                             std::chrono::system_clock::time_point service_start) {
    std::promise<unsigned short> listening;
    auto bound = listening.get_future();
    // host, limits and service_start are copied because the thread outlives the constructor's
    // parameters. The promise is moved in, and `mutable` lets the lambda set it.
    thread_ = std::thread([&, host, limits, service_start, p = std::move(listening)]() mutable {
        bool told = false;
        try {
            run_server(host, 0, cfg, stop_, service_start, limits, [&](unsigned short port) {
                // A promise can be fulfilled only once. A failure after the port was reported must
                // therefore go to failure_ alone: a second set would throw out of the thread and
                // end the process.
                told = true;
                p.set_value(port);
            });
        } catch (...) {
            // Written on the server's thread without a lock, so failure() is to be read after
            // stop() has joined it.
            failure_ = std::current_exception();
            if (!told) p.set_exception(std::current_exception());
        }
    });
    try {
        port_ = bound.get();
    } catch (...) {
        // The destructor will not run after this throw, and destroying a std::thread that is still
        // joinable calls std::terminate.
        thread_.join();
        throw;
    }
}

RunningServer::~RunningServer() {
    stop();
}

std::chrono::steady_clock::duration RunningServer::stop() {
    const auto start = std::chrono::steady_clock::now();
    stop_ = true;
    // After the first call there is nothing left to join, so a test may stop the server itself and
    // the destructor's call then returns at once.
    if (thread_.joinable()) thread_.join();
    return std::chrono::steady_clock::now() - start;
}

void ScriptedConfirmer::install(AgentState& cfg) {
    cfg.set_confirm_callback([this](const std::shared_ptr<PendingConfirmation>& pending) {
        {
            // The lock covers only the two records and is released before settle, so whatever
            // settling sets off does not run under it. Both vectors grow together: the same index
            // means the same request.
            std::lock_guard lock(mutex_);
            asked_.push_back(pending->request().display_name);
            requests_.push_back(pending->request());
        }
        pending->settle(answer_.load() ? ConfirmationOutcome::approved
                                       : ConfirmationOutcome::declined);
    });
}

std::vector<ConfirmationRequest> ScriptedConfirmer::requests() const {
    // Returns a copy taken under the lock, because the callback may be appending on another
    // thread.
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> ScriptedConfirmer::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

}  // namespace quorvel::test
