#include "server/pipelined_sha256.hpp"

#include <algorithm>
#include <system_error>

namespace quorvel {

namespace {

// How much the thread hashes between two looks at whether it should stop: about 5 ms of work on a
// processor without SHA instructions.
constexpr std::size_t SLICE = 1024 * 1024;

}  // namespace

PipelinedSha256::PipelinedSha256(bool own_thread) {
    if (!own_thread) {
        return;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had (a process at its limit): the ranges are hashed as they come.
    }
}

PipelinedSha256::~PipelinedSha256() {
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    thread_.join();
}

void PipelinedSha256::update(ByteView range) {
    if (range.empty()) {
        return;
    }
    if (!thread_.joinable()) {
        stream_.update(range);
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        if (failure_) {
            return;  // reported by finish()
        }
        // A range that continues the last one still waiting joins it: one hand-over fewer.
        if (!queue_.empty() && queue_.back().data() + queue_.back().size() == range.data()) {
            queue_.back() = ByteView(queue_.back().data(), queue_.back().size() + range.size());
        } else {
            queue_.push_back(range);
        }
    }
    changed_.notify_all();
}

void PipelinedSha256::wait() {
    if (!thread_.joinable()) {
        return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

Bytes PipelinedSha256::finish() {
    wait();
    {
        const std::lock_guard lock(mutex_);
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }
    return stream_.finish();
}

void PipelinedSha256::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        const ByteView range = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        std::exception_ptr failed;
        try {
            hash(range);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        busy_ = false;
        if (failed) {
            failure_ = failed;
            queue_.clear();
        }
        if (queue_.empty()) {
            changed_.notify_all();  // a caller in wait() may go on
        }
    }
}

void PipelinedSha256::hash(ByteView range) {
    while (!range.empty() && !stopping_) {
        const std::size_t size = std::min(range.size(), SLICE);
        stream_.update(range.subspan(0, size));
        range = range.subspan(size);
    }
}

}  // namespace quorvel
