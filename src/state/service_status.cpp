#include "state/service_status.hpp"

#include <utility>

namespace quorvel {

void ServiceStatus::set_listening(unsigned short port) {
    {
        std::lock_guard lock(mutex_);
        snapshot_ = Snapshot{State::listening, port, {}};
    }
    changed_.notify_all();
}

void ServiceStatus::set_stopped(std::string reason) {
    {
        std::lock_guard lock(mutex_);
        snapshot_ = Snapshot{State::stopped, 0, std::move(reason)};
    }
    changed_.notify_all();
}

ServiceStatus::Snapshot ServiceStatus::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

ServiceStatus::Snapshot ServiceStatus::wait_started(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return snapshot_.state != State::starting; });
    return snapshot_;
}

}  // namespace quorvel
