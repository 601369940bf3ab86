#pragma once

#include <spdlog/logger.h>

#include <memory>

class QWidget;

namespace quorvel {

class AgentState;
class Dialogs;
class SignerService;

// Has the signing service open the saved certificate (SignerService::open_configured), asking
// for its password or PIN in dialogs over `window` (WindowSignerPrompts). Never throws. Runs on the
// GUI thread before the event loop starts.
void load_certificate_at_startup(SignerService& signers, QWidget* window, Dialogs& dialogs,
                                 const std::shared_ptr<spdlog::logger>& logger);

// True when a certificate is configured (a PFX path or a driver, whatever the type) but no
// signer is active: the window then opens on the configuration tab.
bool certificate_configured_but_inactive(const AgentState& cfg);

}  // namespace quorvel
