#pragma once

#include "server/http_parser.hpp"
#include "state/app_config.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace quorvel {

using StopFlag = std::atomic<bool>;

// Bounds that keep one client from holding the only server thread.
struct ServerLimits {
    // A connection that makes no progress (sends nothing, stops in its head or body, or stops
    // reading the answer) for this long is given up.
    std::chrono::milliseconds stall_timeout{10000};
    http::ParserLimits parser{};
};

// The bind hosts the service accepts: the loopback names only.
bool is_allowed_bind_host(const std::string& host);

// Body of the "HTTPServer" thread: listens on (host, port) and handles one connection at a time
// until the stop flag is set, which it reads at least once a second. Throws std::runtime_error for
// a host that is not allowed (nothing is bound) and boost::system::system_error when binding or
// listening fails.
void run_server(const std::string& host, int port, AppConfig& cfg, StopFlag& stop_event,
                std::chrono::system_clock::time_point service_start, ServerLimits limits = {});

// The same, telling `on_listening` the bound port once the socket listens (useful with port 0).
void run_server(const std::string& host, int port, AppConfig& cfg, StopFlag& stop_event,
                std::chrono::system_clock::time_point service_start, ServerLimits limits,
                const std::function<void(unsigned short)>& on_listening);

}  // namespace quorvel
