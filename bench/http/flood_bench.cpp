// GET /health from the user's own client while another OS user floods the service with
// connections it opens and closes at once, beside the same client without the flood in the same
// run: the latency of each request (p50, p99, max), and what the refusals wrote to the log (lines
// and bytes, as the agent writes them to its standard error stream).
//
//   flood_bench [seconds] [flooders]
//
// The flood runs as "nobody" in child processes started by fork (so it needs root); each stops by
// itself after `seconds` (default 4, at most 30) and is ended by its PID if it has not. Everything
// stays on 127.0.0.1.
//
// Target: p99 of /health under 50 ms while the flood runs.

#include "bench_net.hpp"

#include "core/logging.hpp"
#include "server/server.hpp"
#include "state/agent_state.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvel;
using namespace quorvel::bench;

constexpr const char* ORIGIN = "https://bench.example";
constexpr int MAX_SECONDS = 30;
constexpr int MAX_REQUESTS = 20000;

struct Latencies {
    std::vector<Clock::duration> samples;

    double percentile_ms(double p) const {
        std::vector<Clock::duration> sorted = samples;
        std::sort(sorted.begin(), sorted.end());
        const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
        return ms(sorted[at]);
    }
};

// Sequential requests on fresh connections until `until` (or MAX_REQUESTS).
Latencies measure(unsigned short port, const std::string& request, Clock::time_point until) {
    Latencies out;
    while (Clock::now() < until && out.samples.size() < MAX_REQUESTS) {
        const auto began = Clock::now();
        if (status_of(round_trip(port, request)) != 200) {
            throw std::runtime_error("unexpected answer to the user's own client");
        }
        out.samples.push_back(Clock::now() - began);
    }
    return out;
}

// Connects and closes (with a reset, so that no port is left waiting) as fast as it can until
// `seconds` have passed; counts its connections in `count`.
// Runs in a child of a process with threads: only calls that are safe there.
[[noreturn]] void flood(const passwd& nobody, unsigned short port, int seconds,
                        std::atomic<long>* count) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody.pw_gid) != 0 ||
        ::setuid(nobody.pw_uid) != 0) {
        std::_Exit(3);
    }
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons(port);
    service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const linger reset{1, 0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&service), sizeof service) == 0) {
            count->fetch_add(1);
        }
        ::close(fd);
    }
    std::_Exit(0);
}

// What the log file holds from `offset` on: lines, bytes, and the refusals they account for.
struct LogFigures {
    long lines = 0;
    long bytes = 0;
    long refusal_lines = 0;
    long refusals_accounted = 0;
};

LogFigures read_log(const std::string& path, long offset) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    LogFigures figures;
    if (!file) return figures;
    std::fseek(file, offset, SEEK_SET);
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    figures.bytes = static_cast<long>(text.size());
    const std::regex summary("conn\\.refused_other_user suppressed=(\\d+)");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        ++figures.lines;
        std::smatch match;
        if (std::regex_search(line, match, summary)) {
            ++figures.refusal_lines;
            figures.refusals_accounted += std::stol(match[1]);
        } else if (line.find("conn.refused_other_user uid=") != std::string::npos) {
            ++figures.refusal_lines;
            ++figures.refusals_accounted;
        }
        start = end + 1;
    }
    return figures;
}

void print_latencies(const char* title, const Latencies& l) {
    std::printf("  %-34s %6zu requests  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", title,
                l.samples.size(), l.percentile_ms(0.50), l.percentile_ms(0.99),
                l.percentile_ms(1.0));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 4, 1, MAX_SECONDS);
    const int flooders = std::clamp(argc > 2 ? std::atoi(argv[2]) : 2, 1, 8);
    const passwd* found = ::getpwnam("nobody");
    if (::geteuid() != 0 || !found) {
        std::printf("flood_bench: the flood runs as the user nobody, which needs root\n");
        return 2;
    }
    const passwd nobody = *found;

    // The agent's console goes to its standard error stream; here that is a file whose growth
    // is what the log cost.
    char log_path[] = "/tmp/quorvel-flood-bench-XXXXXX";
    const int log_fd = ::mkostemp(log_path, O_CLOEXEC);
    if (log_fd < 0 || ::dup2(log_fd, STDERR_FILENO) < 0) {
        std::perror("log file");
        return 1;
    }
    ::close(log_fd);
    logging::setup_logging("info");

    AgentState cfg;
    cfg.server.allowed_origins = merge_allowed_origins({ORIGIN});
    StopFlag stop{false};
    std::promise<unsigned short> listening;
    std::thread server([&] {
        run_server("127.0.0.1", 0, cfg, stop, std::chrono::system_clock::now(), {},
                   [&](unsigned short port) { listening.set_value(port); });
    });
    const unsigned short port = listening.get_future().get();
    const std::string request =
        std::string("GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: ") + ORIGIN + "\r\n\r\n";
    const auto phase = std::chrono::seconds(seconds);

    measure(port, request, Clock::now() + std::chrono::milliseconds(300));  // warm-up
    const Latencies quiet = measure(port, request, Clock::now() + phase);

    std::fflush(stderr);
    const long log_before = ::lseek(STDERR_FILENO, 0, SEEK_END);
    auto* connections = static_cast<std::atomic<long>*>(::mmap(nullptr, sizeof(std::atomic<long>),
                                                               PROT_READ | PROT_WRITE,
                                                               MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (connections) std::atomic<long>(0);
    std::vector<pid_t> children;
    for (int i = 0; i < flooders; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) flood(nobody, port, seconds, connections);
        if (pid > 0) children.push_back(pid);
    }
    // The user's client starts once the flood is under way, and ends before it does.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Latencies flooded =
        measure(port, request, Clock::now() + phase - std::chrono::milliseconds(400));
    int failed = 0;
    for (const pid_t pid : children) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        failed += (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
    }
    // The service notices the end of the burst within its stop-flag period; then it stops, which
    // writes whatever is still counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop = true;
    server.join();
    std::fflush(stderr);
    const LogFigures log = read_log(log_path, log_before);
    ::unlink(log_path);

    std::printf(
        "GET /health from the user's own client, one connection per request, sequential;\n"
        "%d processes of user nobody open and reset connections for %d s meanwhile\n",
        flooders, seconds);
    print_latencies("without the flood", quiet);
    print_latencies("during the flood", flooded);
    std::printf("  p99 during / without the flood      : %7.2f\n",
                flooded.percentile_ms(0.99) / quiet.percentile_ms(0.99));
    std::printf("  flood connections made              : %7ld\n", connections->load());
    std::printf(
        "  log during the flood                : %7ld lines, %ld bytes (the user's own "
        "requests write 2 lines each)\n",
        log.lines, log.bytes);
    std::printf(
        "  refusal lines                       : %7ld, accounting for %ld refused "
        "connections\n",
        log.refusal_lines, log.refusals_accounted);
    if (failed > 0) {
        std::printf("  %d flooding processes did not end as expected\n", failed);
        return 1;
    }
    return 0;
}
