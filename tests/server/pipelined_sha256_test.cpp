#include "server/pipelined_sha256.hpp"

#include "crypto/openssl_util.hpp"
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace quorvel;

namespace {

Bytes pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * seed + (i >> 11));
    return bytes;
}

// Ranges of `buffer` between the given cut points, in order.
std::vector<ByteView> cut(const Bytes& buffer, std::vector<std::size_t> points) {
    points.insert(points.begin(), 0);
    points.push_back(buffer.size());
    std::vector<ByteView> ranges;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        ranges.emplace_back(buffer.data() + points[i], points[i + 1] - points[i]);
    }
    return ranges;
}

TEST(PipelinedSha256, DigestsTheRangesInTheOrderGivenOnItsThreadOrAtOnce) {
    const Bytes a = pattern(5 * 1024 * 1024 + 3, 7);
    const Bytes b = pattern(300 * 1024 + 1, 11);
    const struct {
        const char* name;
        std::vector<ByteView> ranges;
    } cases[] = {
        {"nothing", {}},
        {"one range", {ByteView(a)}},
        {"adjoining ranges, empty ones among them", cut(a, {0, 1, 1, 4096, 1048576, 3000000})},
        {"ranges of two buffers, interleaved",
         {ByteView(a).subspan(0, 100), ByteView(b).subspan(0, 200000), ByteView(a).subspan(100),
          ByteView(b).subspan(200000)}},
    };
    for (const auto& c : cases) {
        Bytes whole;
        for (const ByteView range : c.ranges) whole.insert(whole.end(), range.begin(), range.end());
        for (const bool own_thread : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (own_thread ? ", own thread" : ", at once"));
            PipelinedSha256 hasher(own_thread);
            for (const ByteView range : c.ranges) hasher.update(range);
            EXPECT_EQ(hasher.finish(), sha256(whole));
        }
    }
}

// After wait() the caller owns its memory again: bytes changed then are not in the digest.
TEST(PipelinedSha256, WaitReturnsOnlyOnceEveryRangeHandedOverIsHashed) {
    Bytes buffer = pattern(32 * 1024 * 1024, 3);
    const Bytes expected = sha256(buffer);
    PipelinedSha256 hasher(true);
    for (const ByteView range : cut(buffer, {65536, 131072, 9000000, 20000000})) {
        hasher.update(range);
    }
    // Time for the thread to take the ranges: wait() must also wait for the range it is hashing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hasher.wait();
    std::fill(buffer.begin(), buffer.end(), 0);
    EXPECT_EQ(hasher.finish(), expected);
}

// Destroyed with much still to hash (the client went away), it stops its thread before it
// returns; the sanitizer builds also see any read of the freed buffer.
TEST(PipelinedSha256, StopsItsThreadWhenDestroyedWithWorkLeft) {
    const std::optional<int> before = test::thread_count();
    if (!before) GTEST_SKIP() << "no thread count on this system";
    auto buffer = std::make_unique<Bytes>(pattern(64 * 1024 * 1024, 5));
    {
        PipelinedSha256 hasher(true);
        EXPECT_EQ(test::thread_count(), *before + 1);
        for (std::size_t at = 0; at < buffer->size(); at += 1 << 20) {
            hasher.update(ByteView(*buffer).subspan(at, 1 << 20));
        }
    }
    buffer.reset();
    EXPECT_EQ(test::thread_count(), before);
    PipelinedSha256 at_once(false);
    EXPECT_EQ(test::thread_count(), before) << "a small document needs no thread";
}

}  // namespace
