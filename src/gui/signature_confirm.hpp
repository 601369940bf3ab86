#pragma once

#include "state/app_config.hpp"

class QWidget;

namespace quorvel {

class Dialogs;

// Builds the signature confirmer for the main window (register it with set_confirm_callback).
// Each request, when its turn comes, is posted to the GUI thread and put to the user in a yes/no
// dialog over `window`; the answer settles the request. A request settled meanwhile (its client
// went away, its time ran out) is not shown; once the window is gone, requests are declined.
ConfirmCallback make_signature_confirmer(QWidget* window, Dialogs& dialogs);

}  // namespace quorvel
