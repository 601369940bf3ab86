#pragma once

#include "server/server_limits.hpp"
#include "state/agent_state.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace quorvel {

using StopFlag = std::atomic<bool>;

// Why the service could not listen, for people: "porta 65432 em uso por outro programa".
std::string listen_failure_text(const boost::system::error_code& ec, const std::string& host,
                                int port);

// The bind hosts the service accepts: the loopback names only.
bool is_allowed_bind_host(const std::string& host);

// Body of the "HTTPServer" thread: listens on (host, port) and serves every connection at once
// until the stop flag is set, which it reads at least once a second. Whether it listens, or why
// it could not, is kept in cfg.service_status. Throws std::runtime_error for
// a host that is not allowed (nothing is bound) and boost::system::system_error when binding or
// listening fails.
void run_server(const std::string& host, int port, AgentState& cfg, StopFlag& stop_event,
                std::chrono::system_clock::time_point service_start, ServerLimits limits = {});

// The same, telling `on_listening` the bound port once the socket listens (useful with port 0).
void run_server(const std::string& host, int port, AgentState& cfg, StopFlag& stop_event,
                std::chrono::system_clock::time_point service_start, ServerLimits limits,
                const std::function<void(unsigned short)>& on_listening);

}  // namespace quorvel
