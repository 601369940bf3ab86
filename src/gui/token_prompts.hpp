#pragma once

#include "pkcs11/a3_pkcs11.hpp"
#include "signing/signer_service.hpp"

#include <optional>
#include <string>

class QWidget;

namespace quorvel {

class Dialogs;

// The token prompts of the window: the PIN dialog, the PIN-state warning and the keypad message,
// put to the person over `window` on the GUI thread, whichever thread asks. A thread other than
// the GUI thread posts the question and waits for the answer (at most as long as a signature
// confirmation); once the window is gone, PINs are not asked and warnings are answered no.
TokenPrompts make_token_prompts(QWidget* window, Dialogs& dialogs);

// What opening a signer asks, as dialogs over `window`: the password or PIN in a modal prompt (a
// cancelled or blank one is no answer), the token's questions as make_token_prompts puts them,
// and a failure as an error dialog titled "Certificado" posted to the GUI event loop (it appears
// once the loop runs, after the window has been shown; never for a window that is gone).
class WindowSignerPrompts final : public SignerPrompts {
public:
    WindowSignerPrompts(QWidget* window, Dialogs& dialogs) : window_(window), dialogs_(dialogs) {}

    std::optional<SharedSecret> ask_file_password(const std::string& file_name) override;
    std::optional<SharedSecret> ask_token_pin() override;
    TokenPrompts token_prompts() override;
    void report_failure(const std::string& message) override;

private:
    QWidget* window_;
    Dialogs& dialogs_;
};

}  // namespace quorvel
