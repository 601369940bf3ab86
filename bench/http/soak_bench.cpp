// The real agent (window off-screen, Logs tab included) under a stream of malformed and refused
// requests, as any web site or local program can send them: the process's memory growth after
// 20 000 of them, beside the growth after the first 2 000 (the baseline: what warming up costs).
//
//   soak_bench [requests]
//
// Target: growth over the whole run <= 8 MiB.

#include "bench_net.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef QUORVEL_AGENT_PATH
#error "QUORVEL_AGENT_PATH must name the quorvel executable"
#endif

namespace {

using namespace quorvel::bench;
namespace fs = std::filesystem;

constexpr const char* ALLOWED = "https://app.example";

// The agent with a private HOME whose config.toml names the port and the allowed origin.
class Agent {
public:
    Agent(const fs::path& home, unsigned short port) : port_(port) {
        fs::create_directories(home / ".config" / "quorvel");
        std::ofstream(home / ".config" / "quorvel" / "config.toml")
            << "[server]\nhost = \"127.0.0.1\"\nport = " << port << "\nallowed_origins = [\""
            << ALLOWED << "\"]\n";
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, STDERR_FILENO);
                ::close(null);
            }
            ::execl(QUORVEL_AGENT_PATH, QUORVEL_AGENT_PATH, static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            try {
                if (status_of(round_trip(port_, request("GET", "/health", ALLOWED))) == 200) {
                    return;
                }
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("the agent did not answer /health");
    }
    ~Agent() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

    static std::string request(const std::string& method, const std::string& target,
                               const std::string& origin, const std::string& extra = {}) {
        std::string text = method + " " + target + " HTTP/1.0\r\n";
        if (!origin.empty()) text += "Origin: " + origin + "\r\n";
        return text + extra + "\r\n";
    }

private:
    pid_t pid_ = -1;
    unsigned short port_;
};

// The kinds of bad requests, sent in turn.
std::vector<std::string> bad_requests() {
    const std::string refused_body(1024, 'x');
    return {
        "GARBAGE\r\n\r\n",
        Agent::request("GET", "/health", ""),
        Agent::request("GET", "/health", "https://evil.example"),
        Agent::request("GET", "/no-such-route", ALLOWED),
        Agent::request("POST", "/sign", "https://evil.example", "Content-Length: 1024\r\n") +
            refused_body,
        Agent::request("HEAD", "/health", ALLOWED),
        Agent::request("GET", "/health", ALLOWED, "Host: rebind.example\r\n"),
        Agent::request("POST", "/sign", ALLOWED, "Content-Length: many\r\n"),
        "GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n",
    };
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    try {
        std::srand(static_cast<unsigned>(::getpid()));
        const fs::path home =
            fs::temp_directory_path() / ("quorvel-soak-" + std::to_string(::getpid()));
        const unsigned short port = free_port();
        const auto requests = bad_requests();
        long long after_warm_up = 0;
        long long start = 0;
        long long end = 0;
        {
            Agent agent(home, port);
            // The window may still be building when /health first answers: the start figure is
            // taken once the resident size has stopped moving (two samples 250 ms apart within
            // 64 KiB, at most 5 s), so the growth counts the requests, not the end of start-up.
            start = status_bytes(agent.pid(), "VmRSS:");
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                const long long now = status_bytes(agent.pid(), "VmRSS:");
                const bool settled = std::llabs(now - start) < 64 * 1024;
                start = now;
                if (settled) break;
            }
            for (int i = 0; i < count; ++i) {
                round_trip(port, requests[static_cast<std::size_t>(i) % requests.size()]);
                if (i + 1 == count / 10) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    after_warm_up = status_bytes(agent.pid(), "VmRSS:");
                }
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(500));  // lines still on their way
            end = status_bytes(agent.pid(), "VmRSS:");
        }
        fs::remove_all(home);
        const double mib = 1048576.0;
        std::printf("%d malformed and refused requests to the real agent (Logs tab included)\n",
                    count);
        std::printf(
            "  resident memory: %.1f MiB at start, %.1f MiB after %d, %.1f MiB at the end\n",
            start / mib, after_warm_up / mib, count / 10, end / mib);
        std::printf("  growth over the first %d (baseline): %.1f MiB\n", count / 10,
                    (after_warm_up - start) / mib);
        std::printf("  growth over the whole run          : %.1f MiB  (target <= 8.0)\n",
                    (end - start) / mib);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak_bench: %s\n", e.what());
        return 1;
    }
}
