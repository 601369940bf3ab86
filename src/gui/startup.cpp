/*
 * Opens the configured certificate at startup without letting a failure stop the program, and
 * tells whether a configured certificate ended up without an active signer.
 */
#include "gui/startup.hpp"

#include "gui/gui_support.hpp"
#include "gui/token_prompts.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"

namespace quorvel {

void load_certificate_at_startup(SignerService& signers, QWidget* window, Dialogs& dialogs,
                                 const std::shared_ptr<spdlog::logger>& logger) {
    try {
        WindowSignerPrompts prompts(window, dialogs);
        signers.open_configured(prompts, logger);
    } catch (...) {
        // The catch-all turns any failure into a report, so startup continues with no exception
        // passed on.
        report_handler_failure("load_certificate_at_startup", std::current_exception());
    }
}

bool certificate_configured_but_inactive(const AgentState& cfg) {
    const bool configured = !cfg.cert.pfx_path.empty() || !cfg.cert.pkcs11_driver.empty();
    return configured && !cfg.active_signer();
}

}  // namespace quorvel
