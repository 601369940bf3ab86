#pragma once

#include "gui/signature_dialog.hpp"
#include "state/agent_state.hpp"

class QWidget;

namespace quorvel {

class Dialogs;

// Builds the signature confirmer for the main window (register it with set_confirm_callback).
// Each request, when its turn comes, is posted to the GUI thread and put to the user in the
// signature dialog over `window`; the answer settles the request. A request settled meanwhile
// (its client went away, its time ran out) is not shown, and one settled while its dialog is open
// closes the dialog; once the window is gone, requests are declined. `options` reach every
// dialog (tests pass their own clock and viewer). A signature approved with a certificate chosen
// in the dialog is settled with that choice. A page's request to see every certificate is the
// plain question; its "Sim" adds the origin to the allowed ones in `settings` (saved) before it
// settles approved, and without `settings` such requests are declined.
ConfirmCallback make_signature_confirmer(QWidget* window, Dialogs& dialogs,
                                         SignatureDialogOptions options = {},
                                         Settings* settings = nullptr);

}  // namespace quorvel
