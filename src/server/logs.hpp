#pragma once

// The service's two loggers and what its log lines write for a missing value.

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace quorvel {

// A missing value in log lines.
inline constexpr std::string_view NONE_TEXT = "\u2014";

// Requests and their answers: access lines, summaries, refusals, signatures.
const std::shared_ptr<spdlog::logger>& handler_log();
// The service itself: its start and stop, and the connections it refuses.
const std::shared_ptr<spdlog::logger>& server_log();

}  // namespace quorvel
