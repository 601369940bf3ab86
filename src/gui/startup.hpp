#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

class QWidget;

namespace quorvel {

class AgentState;
class Dialogs;

// Posts to the GUI event loop an error dialog titled "Certificado" over the window; it appears
// once the event loop runs (after the window has been shown).
void startup_load_error(QWidget* window, Dialogs& dialogs, const std::string& message);

// Asks once for the password of the saved A1 file, or the PIN of the saved A3 token
// (cert_type "a3"), and makes the opened certificate the active signer. A skipped prompt or a
// failure leaves no active signer; failures are logged and reported with startup_load_error.
// Never throws. Runs on the GUI thread before the event loop starts.
void load_certificate_at_startup(AgentState& cfg, QWidget* window, Dialogs& dialogs,
                                 const std::shared_ptr<spdlog::logger>& logger);
void load_a1_at_startup(AgentState& cfg, QWidget* window, Dialogs& dialogs,
                        const std::shared_ptr<spdlog::logger>& logger);
void load_a3_at_startup(AgentState& cfg, QWidget* window, Dialogs& dialogs,
                        const std::shared_ptr<spdlog::logger>& logger);

// True when a certificate is configured (a PFX path or a driver, whatever the type) but no
// signer is active: the window then opens on the configuration tab.
bool certificate_configured_but_inactive(const AgentState& cfg);

}  // namespace quorvel
