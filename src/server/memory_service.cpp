/*
 * Runs one client conversation at a time through the request driver, with an in-memory stream in
 * place of the socket. An exchange spawns the driver's coroutine on the private event loop, turns
 * that loop on the calling thread until the coroutine completes, then drains and rearms it for the
 * next exchange. The stream feeds the driver the client's pieces and collects the answer, which is
 * returned unless the coroutine threw.
 */
#include "server/memory_service.hpp"

#include "server/request_driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <functional>

namespace quorvel {
namespace {

namespace asio = boost::asio;

// The client's end held in memory: reads take the client's writes in order, and never wait.
class MemoryStream final : public ByteStream {
public:
    explicit MemoryStream(const std::vector<std::string_view>& sends) : sends_(sends) {}

    // Used-up and empty pieces are skipped, since a result of 0 marks the end of input. With the
    // pieces "ab", "" and "c" and room for 8 bytes, successive reads give 2, 1 and then 0.
    asio::awaitable<std::size_t> read_some(char* dst, std::size_t size,
                                           SteadyClock::time_point) override {
        while (next_ < sends_.size() && sends_[next_].empty()) {
            ++next_;
        }
        if (next_ == sends_.size()) {
            co_return 0;
        }
        std::string_view& send = sends_[next_];
        const std::size_t n = std::min(size, send.size());
        std::copy_n(send.data(), n, dst);
        send.remove_prefix(n);
        co_return n;
    }

    asio::awaitable<bool> write(std::string_view data, SteadyClock::duration) override {
        written_.append(data);
        co_return true;
    }

    // The client waits for its answer.
    bool peer_has_closed() override { return false; }
    void watch_for_leaving(std::function<void(bool gone)> on_end) override {
        on_end_ = std::move(on_end);
    }
    // The callback is cleared before it is called, so a second stop does not call it again.
    void stop_watching() override {
        if (on_end_) {
            std::exchange(on_end_, nullptr)(false);
        }
    }

    std::size_t unread() const {
        std::size_t left = 0;
        for (const std::string_view send : sends_) {
            left += send.size();
        }
        return left;
    }
    std::string& written() { return written_; }

private:
    // Views only: reading shortens them from the front, so their remaining sizes add up to the
    // unread count, and the caller's bytes must outlive the exchange.
    std::vector<std::string_view> sends_;
    std::size_t next_ = 0;
    std::string written_;
    std::function<void(bool)> on_end_;
};

}  // namespace

struct MemoryService::Loop {
    Loop(const BoundSignerHandler& handler, const ServerLimits& limits) : driver(handler, limits) {}

    // Declared before the driver, so it is destroyed after it.
    asio::io_context ioc{1};
    RequestDriver driver;
};

MemoryService::MemoryService(const BoundSignerHandler& handler, ServerLimits limits)
    : limits_(std::move(limits)), loop_(std::make_unique<Loop>(handler, limits_)) {}

// Defined here because destroying the pointer needs the complete Loop type.
MemoryService::~MemoryService() = default;

std::string MemoryService::exchange(const std::vector<std::string_view>& sends) {
    MemoryStream stream(sends);
    bool done = false;
    std::exception_ptr failure;
    {
        // The loop waits while a signature is made on the driver's own threads.
        const auto busy = asio::make_work_guard(loop_->ioc);
        asio::co_spawn(loop_->ioc, loop_->driver.serve(stream, SteadyClock::now(), ReadHead{}),
                       [&](std::exception_ptr e) {
                           failure = std::move(e);
                           done = true;
                       });
        while (!done) {
            loop_->ioc.run_one();
        }
    }
    // Runs handlers that are still ready while the stream exists; restart then clears the stopped
    // state, without which the next exchange could run nothing.
    loop_->ioc.poll();
    loop_->ioc.restart();
    // Stored before the rethrow, so the count is current after a failed exchange too.
    unread_ = stream.unread();
    if (failure) {
        std::rethrow_exception(failure);
    }
    return std::move(stream.written());
}

}  // namespace quorvel
