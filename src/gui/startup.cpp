#include "gui/startup.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "gui/token_prompts.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "state/agent_state.hpp"

#include <QMetaObject>
#include <QWidget>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace quorvel {
namespace {

// The prompt's text in one wiped buffer, or nullopt when it was cancelled or left blank. The
// dialog's own copy of the text is overwritten either way.
std::optional<SharedSecret> ask_secret(Dialogs& dialogs, QWidget* window, const QString& title,
                                       const QString& label) {
    auto text = dialogs.get_password_text(window, title, label);
    if (!text) {
        return std::nullopt;
    }
    // Tested in place: trimmed() would make another copy of the characters.
    if (std::all_of(text->cbegin(), text->cend(), [](QChar c) { return c.isSpace(); })) {
        wipe_text(*text);
        return std::nullopt;
    }
    return take_secret_text(*text);
}

}  // namespace

void startup_load_error(QWidget* window, Dialogs& dialogs, const std::string& message) {
    if (!window) {
        return;
    }
    const QString text = qstr(message);
    // The window is the context: a dialog posted for a window that is gone is dropped.
    QMetaObject::invokeMethod(
        window,
        [window, &dialogs, text] {
            guard_event_handler("startup_load_error", [&] {
                dialogs.error(window, QStringLiteral("Certificado"), text);
            });
        },
        Qt::QueuedConnection);
}

void load_certificate_at_startup(AgentState& cfg, QWidget* window, Dialogs& dialogs,
                                 const std::shared_ptr<spdlog::logger>& logger) {
    try {
        if (cfg.cert.cert_type == "a3") {
            load_a3_at_startup(cfg, window, dialogs, logger);
        } else {
            load_a1_at_startup(cfg, window, dialogs, logger);
        }
    } catch (...) {
        report_handler_failure("load_certificate_at_startup", std::current_exception());
    }
}

void load_a1_at_startup(AgentState& cfg, QWidget* window, Dialogs& dialogs,
                        const std::shared_ptr<spdlog::logger>& logger) {
    const std::string path = trim(cfg.cert.pfx_path);
    if (path.empty()) {
        return;
    }
    const QString file_name = qstr(std::filesystem::path(path).filename().string());
    auto password = ask_secret(dialogs, window, QStringLiteral("quorvel — Senha do certificado"),
                               QStringLiteral("Senha do certificado A1\n(%1):").arg(file_name));
    if (!password) {
        logger->info("config.pfx_path_saved_startup_password_skipped_or_empty");
        return;
    }
    // The settings and the signer share the one buffer.
    cfg.cert.pfx_password = *password;
    try {
        cfg.set_active_signer(std::make_shared<Pkcs12Signer>(path, *password));
        logger->info("config.certificate_loaded_at_startup type=a1");
    } catch (const std::exception& e) {
        logger->warn(logging::with_trace("config.startup_password_invalid", e));
        cfg.cert.pfx_password.wipe();
        startup_load_error(window, dialogs,
                           "Não foi possível carregar o certificado com a senha informada.\n"
                           "Você pode tentar novamente na aba Configuração.");
    }
}

void load_a3_at_startup(AgentState& cfg, QWidget* window, Dialogs& dialogs,
                        const std::shared_ptr<spdlog::logger>& logger) {
    const std::string driver = trim(cfg.cert.pkcs11_driver);
    if (driver.empty()) {
        return;
    }
    std::optional<SharedSecret> pin;
    if (token_has_pin_pad(driver)) {
        // The PIN is typed on the reader during the login, not in a prompt of ours.
        pin.emplace();
        logger->info("config.a3_startup_pin_pad");
    } else {
        pin = ask_secret(dialogs, window, QStringLiteral("quorvel — PIN do token A3"),
                         QStringLiteral("PIN do token (certificado A3):"));
        if (!pin) {
            logger->info("config.a3_startup_pin_skipped_or_empty");
            return;
        }
        cfg.cert.pkcs11_pin = *pin;
    }
    const std::string& cert_id = cfg.cert.pkcs11_cert_id;
    try {
        cfg.set_active_signer(std::make_shared<A3Pkcs11Signer>(
            driver, pin->str(), cert_id.empty() ? std::nullopt : std::optional(cert_id),
            make_token_prompts(window, dialogs)));
        logger->info("config.certificate_loaded_at_startup type=a3");
    } catch (const SignerError& e) {
        logger->warn("config.a3_startup_failed code={}", e.error_code());
        cfg.cert.pkcs11_pin.wipe();
        startup_load_error(window, dialogs,
                           "Não foi possível carregar o token A3:\n" + e.user_message() +
                               "\n\nVocê pode tentar novamente na aba Configuração.");
    } catch (const std::exception& e) {
        logger->warn(logging::with_trace("config.a3_startup_unexpected", e));
        cfg.cert.pkcs11_pin.wipe();
        startup_load_error(window, dialogs,
                           "Não foi possível carregar o token A3.\n"
                           "Verifique o driver e o PIN na aba Configuração.");
    }
}

bool certificate_configured_but_inactive(const AgentState& cfg) {
    const bool configured = !cfg.cert.pfx_path.empty() || !cfg.cert.pkcs11_driver.empty();
    return configured && !cfg.active_signer();
}

}  // namespace quorvel
