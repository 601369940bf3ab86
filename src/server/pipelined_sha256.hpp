#pragma once

#include "core/bytes.hpp"
#include "crypto/openssl_util.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace quorvel {

// SHA-256 of a run of byte ranges, computed on a thread of its own while the caller goes on
// producing the next ones. Hashing a document of tens of MiB takes longer than receiving and
// decoding it; this way the two overlap instead of adding up. Without its own thread (small
// documents, or no thread to be had) every range is hashed at once, in update().
//
// Each range handed to update() must stay alive and unchanged until wait() or finish() returns or
// the object is destroyed; the caller may meanwhile write past the ranges it has handed over.
class PipelinedSha256 {
public:
    explicit PipelinedSha256(bool own_thread);
    // Stops without a digest: what is left is dropped, and no range is read after it returns.
    ~PipelinedSha256();
    // The thread reads the caller's memory: neither copies nor moves could keep that promise.
    PipelinedSha256(const PipelinedSha256&) = delete;
    PipelinedSha256& operator=(const PipelinedSha256&) = delete;

    // Hands over the next range (hashed after every range before it).
    void update(ByteView range);
    // Returns once every range handed over so far has been hashed: the caller may then move or
    // free their memory.
    void wait();
    // The digest of every range in order (32 bytes); ends the stream. Throws what hashing threw.
    Bytes finish();

private:
    void run();
    // Hashes one range in slices, giving up between two when the object is being destroyed.
    void hash(ByteView range);

    Sha256Stream stream_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ByteView> queue_;  // handed over, not yet taken by the thread
    bool busy_ = false;           // the thread is hashing a range it took
    std::atomic<bool> stopping_{false};
    std::exception_ptr failure_;
    std::thread thread_;  // last: it starts once everything it uses exists
};

}  // namespace quorvel
