#pragma once

// The client's end as the request driver sees it: bytes read and written under bounds on time.
// A connection's socket is one; a client held in memory (tests, fuzzers) is another.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace quorvel {

using SteadyClock = std::chrono::steady_clock;

// The client did not keep up with one of the service's bounds.
class TooSlow : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The byte stream of one client.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Reads at least one byte, giving up at `deadline` (TooSlow). Returns 0 at the end of the
    // stream; throws on a reset.
    virtual boost::asio::awaitable<std::size_t> read_some(char* dst, std::size_t size,
                                                          SteadyClock::time_point deadline) = 0;
    // Writes everything, giving up when the client takes no part of it for `stall` (TooSlow).
    // Returns false when the client went away meanwhile (a broken pipe or a reset), which is not
    // a failure of the service.
    virtual boost::asio::awaitable<bool> write(std::string_view data,
                                               SteadyClock::duration stall) = 0;

    // Whether the client has closed its end (or reset it), without taking any byte it sent.
    virtual bool peer_has_closed() = 0;
    // Reads and drops whatever the client sends until it goes away, then calls `on_end(true)`;
    // after stop_watching() it calls `on_end(false)` instead, at once or later. `on_end` runs on
    // the stream's executor.
    virtual void watch_for_leaving(std::function<void(bool gone)> on_end) = 0;
    virtual void stop_watching() = 0;
};

// The upload rate bound: the bytes that arrive while the service waits for them must average at
// least `rate` per second over every window of `window` spent waiting.
class UploadMeter {
public:
    UploadMeter(std::size_t rate, SteadyClock::duration window) : rate_(rate), window_(window) {}

    // When the wait for the next bytes must end, at the latest.
    SteadyClock::time_point read_deadline() const {
        return SteadyClock::now() + (window_ - waited_);
    }

    // Accounts for one wait that took `waited` and brought `bytes`; throws TooSlow when a window
    // has ended below the rate.
    void waited(SteadyClock::duration waited, std::size_t bytes);

private:
    std::size_t rate_;
    SteadyClock::duration window_;
    SteadyClock::duration waited_{};
    std::size_t bytes_ = 0;
};

}  // namespace quorvel
