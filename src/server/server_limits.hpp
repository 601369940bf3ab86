#pragma once

#include "server/http_parser.hpp"
#include "server/peer_owner.hpp"
#include "state/confirmation.hpp"

#include <chrono>
#include <cstddef>

namespace quorvel {

// Bounds that keep clients from costing each other anything: every connection is served at once,
// and a slow or silent one is cut off without holding up the others.
struct ServerLimits {
    // The whole request head must arrive within this long of the connection's start.
    std::chrono::milliseconds head_deadline{10000};
    // A body (a signature request's, or a refused one being drained) must keep coming at this
    // rate, averaged over each `upload_window` spent waiting for it; time the service spends
    // working on what arrived does not count.
    std::size_t min_upload_rate = 64 * 1024;  // bytes per second
    std::chrono::milliseconds upload_window{5000};
    // A client that takes no part of the answer for this long is given up.
    std::chrono::milliseconds write_stall{10000};
    // How long a signature request may wait for the user, counted from its arrival.
    std::chrono::milliseconds confirm_timeout{std::chrono::seconds(CONFIRM_TIMEOUT_SECONDS)};
    // After the stop flag, connections in hand get this long to finish; then they are closed.
    std::chrono::milliseconds stop_grace{3000};
    http::ParserLimits parser{};
    // Finds who opened each connection: only programs of the user who runs the agent are served,
    // any other connection is closed without an answer. Empty lets every client in.
    PeerOwnerLookup peer_owner = system_peer_owner;
};

}  // namespace quorvel
