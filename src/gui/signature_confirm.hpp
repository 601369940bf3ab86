#pragma once

#include "state/app_config.hpp"

#include <chrono>

class QWidget;

namespace quorvel {

class Dialogs;

// Longest wait of the calling thread for the user's answer.
inline constexpr int CONFIRM_TIMEOUT_SECONDS = 180;
// Interval of the GUI thread's polling of the request queue.
inline constexpr int CONFIRM_POLL_MS = 50;

// Builds the signature confirmer for the main window. Call it once, on the GUI thread; the first
// poll runs CONFIRM_POLL_MS later and polling goes on until the window is destroyed.
//
// The returned callable must be called from a thread other than the GUI thread (the HTTP server
// thread): it queues the question and blocks until the user has answered in a yes/no dialog on
// the GUI thread, or until `timeout` has passed (false). An answer given after the caller has
// stopped waiting is discarded. `timeout` is shortened only by tests.
ConfirmCallback make_signature_confirmer(
    QWidget* window, Dialogs& dialogs,
    std::chrono::milliseconds timeout = std::chrono::seconds(CONFIRM_TIMEOUT_SECONDS));

}  // namespace quorvel
