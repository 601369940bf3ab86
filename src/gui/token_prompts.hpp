#pragma once

#include "pkcs11/a3_pkcs11.hpp"

class QWidget;

namespace quorvel {

class Dialogs;

// The token prompts of the window: the PIN dialog, the PIN-state warning and the keypad message,
// put to the person over `window` on the GUI thread, whichever thread asks. A thread other than
// the GUI thread posts the question and waits for the answer (at most as long as a signature
// confirmation); once the window is gone, PINs are not asked and warnings are answered no.
TokenPrompts make_token_prompts(QWidget* window, Dialogs& dialogs);

}  // namespace quorvel
