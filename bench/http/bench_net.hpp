#pragma once

// Small blocking helpers shared by the HTTP benchmarks: a one-request client over loopback, a
// child server process, and a median.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bench {

using Clock = std::chrono::steady_clock;

// Connects to 127.0.0.1:port, sends the request, reads until the server closes; returns the answer.
// `expected_size` sizes the answer's buffer up front, so that a large answer is not copied while
// the client's buffer grows (which would be counted against the server).
// A loopback port nothing answers on, tried at random (seed std::rand first).
unsigned short free_port();

std::string round_trip(unsigned short port, std::string_view request,
                       std::size_t expected_size = 0);

// The status code of an HTTP answer (0 when there is none).
int status_of(std::string_view response);

// A server process started from `argv`; it must print "listening <port>" on its standard output.
class ChildServer {
public:
    explicit ChildServer(const std::vector<std::string>& argv);
    ~ChildServer();
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    unsigned short port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The peak resident set size so far (VmHWM), in bytes.
    long long peak_rss() const;

private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

// A size field of /proc/<pid>/status ("VmRSS:", "VmHWM:"), in bytes; -1 when it cannot be read.
long long status_bytes(pid_t pid, const std::string& field);

inline double median_ms(std::vector<Clock::duration> samples) {
    std::sort(samples.begin(), samples.end());
    const auto mid = samples[samples.size() / 2];
    return std::chrono::duration<double, std::milli>(mid).count();
}

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace quorvel::bench
