#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace quorvel {

// Whether the HTTP service really listens, written by the service's thread and read by the
// window: a page must never be told "active" while another program holds the port.
class ServiceStatus {
public:
    enum class State {
        starting,   // the socket is not bound yet
        listening,  // the socket listens
        stopped,    // the service could not listen, or has ended
    };

    struct Snapshot {
        State state = State::starting;
        unsigned short port = 0;  // the port listened on, when listening
        std::string reason;       // why the service stopped, for people ("porta 65432 em uso ...")
    };

    void set_listening(unsigned short port);
    void set_stopped(std::string reason);
    Snapshot snapshot() const;

    // Waits until the service has listened or stopped, at most `limit`; the state then.
    Snapshot wait_started(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Snapshot snapshot_;
};

}  // namespace quorvel
