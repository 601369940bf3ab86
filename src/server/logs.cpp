/*
 * Hands out two named loggers, each fetched on first use and kept in a function static for later
 * callers.
 */
#include "server/logs.hpp"

#include "core/logging.hpp"

namespace quorvel {

const std::shared_ptr<spdlog::logger>& handler_log() {
    static const auto logger = logging::get("quorvel.server.handler");
    return logger;
}

const std::shared_ptr<spdlog::logger>& server_log() {
    static const auto logger = logging::get("quorvel.server.server");
    return logger;
}

}  // namespace quorvel
