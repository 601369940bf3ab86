/*
 * Adds up waiting time and bytes until a window of waiting is full, then compares the sum with
 * rate times window: 1000 bytes/s over 10 s needs 10000.
 */
#include "server/byte_stream.hpp"

#include <fmt/format.h>

namespace quorvel {

void UploadMeter::waited(SteadyClock::duration waited, std::size_t bytes) {
    waited_ += waited;
    bytes_ += bytes;
    if (waited_ < window_) {
        return;
    }
    const auto needed = static_cast<double>(rate_) * std::chrono::duration<double>(window_).count();
    if (static_cast<double>(bytes_) < needed) {
        throw TooSlow(fmt::format("upload slower than {} bytes/s", rate_));
    }
    waited_ = SteadyClock::duration::zero();
    bytes_ = 0;
}

}  // namespace quorvel
