#pragma once

// The service's request steps with a client held in memory instead of a socket: tests and fuzzers
// drive the request driver the service runs, on a stream that hands over what the client sent and
// keeps what it is answered.

#include "server/handler.hpp"
#include "server/server_limits.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// One request driver, with its own event loop, for clients held in memory.
class MemoryService {
public:
    explicit MemoryService(const BoundSignerHandler& handler, ServerLimits limits = {});
    ~MemoryService();
    MemoryService(const MemoryService&) = delete;
    MemoryService& operator=(const MemoryService&) = delete;

    // The whole answer to a client that sends `sends`, each as one write (a read never takes
    // bytes of two of them), then waits for the answer without sending more. Empty when the
    // connection is dropped without an answer. Failures that no endpoint answers escape.
    std::string exchange(const std::vector<std::string_view>& sends);
    std::string exchange(std::string_view request) {
        return exchange(std::vector<std::string_view>{request});
    }

    // How many of the bytes sent in the last exchange were left unread.
    std::size_t unread() const { return unread_; }

private:
    struct Loop;
    ServerLimits limits_;
    std::unique_ptr<Loop> loop_;
    std::size_t unread_ = 0;
};

}  // namespace quorvel
