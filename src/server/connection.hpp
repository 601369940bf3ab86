#pragma once

#include "server/byte_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>

namespace quorvel {

// One accepted connection. Every read and write has a deadline, kept by one timer that cancels
// the socket's operation when it runs out. What can be done at once (the bytes are there, the
// answer fits the socket's buffer) is done without the timer: most requests need no timer at all.
class Connection final : public ByteStream {
public:
    explicit Connection(boost::asio::ip::tcp::socket socket);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    boost::asio::awaitable<std::size_t> read_some(char* dst, std::size_t size,
                                                  SteadyClock::time_point deadline) override;
    boost::asio::awaitable<bool> write(std::string_view data, SteadyClock::duration stall) override;
    bool peer_has_closed() override;
    void watch_for_leaving(std::function<void(bool gone)> on_end) override;
    void stop_watching() override;

    void close();

private:
    // What the timer's handler may touch. The handler may run after the operation it guarded has
    // ended (both completions queued at once), and even after the connection is gone (the
    // connection ended before the queued handler ran), so it holds this state, not the
    // connection: the generation tells it that its operation is over, a null socket that the
    // connection is gone.
    struct Deadline {
        boost::asio::ip::tcp::socket* socket = nullptr;
        std::uint64_t generation = 0;
        bool ran_out = false;
    };
    struct Watch;

    void arm(SteadyClock::time_point deadline);
    bool disarm();
    void read_stray(const std::shared_ptr<Watch>& watch);

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<Deadline> deadline_ = std::make_shared<Deadline>(Deadline{&socket_});
};

}  // namespace quorvel
