// The configuration tab's token (A3) side. The panel is still an empty placeholder: the driver
// field, the PIN field and the certificate list join it here, and the operations below then
// read those fields instead of the values saved in the settings.

#include "gui/tab_config.hpp"

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/signer.hpp"
#include "gui/a3_support.hpp"
#include "gui/gui_support.hpp"

#include <QVBoxLayout>

namespace quorvel {

QWidget* ConfigTab::build_a3_panel() {
    auto* panel = new QWidget();
    panel->setObjectName(QStringLiteral("a3_panel"));
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    return panel;
}

std::string ConfigTab::a3_driver_text() const {
    return a3_driver_initial_;
}

std::string ConfigTab::a3_pin_text() const {
    return {};
}

std::string ConfigTab::_selected_cert_id() const {
    return cfg_.cert.pkcs11_cert_id;
}

// A typed PIN takes precedence and an empty one falls back to the saved PIN, so an empty field
// never counts as a request to open the token without a PIN.
std::string ConfigTab::_effective_a3_pin() const {
    const std::string typed = a3_pin_text();
    return typed.empty() ? cfg_.cert.pkcs11_pin : typed;
}

// The driver is compared character for character, so it has to be passed trimmed, the way
// _attempt_load_a3() stores it. An empty typed PIN means "unchanged" and does not force a reload.
bool ConfigTab::_a3_reload_needed(const std::string& driver, const std::string& cert_id) const {
    const auto signer = cfg_.get_loader();
    if (!signer || !signer->certificate()) {
        return true;
    }
    const auto active_driver = a3_driver_path_of(*signer);
    if (!active_driver || *active_driver != driver) {
        return true;
    }
    if (cfg_.cert.pkcs11_cert_id != cert_id) {
        return true;
    }
    const std::string typed = a3_pin_text();
    return !typed.empty() && typed != cfg_.cert.pkcs11_pin;
}

// Success returns {true, nullopt}, a blank driver {false, nullopt} and a failed opening {false,
// message}, so the caller can tell "nothing configured" from an error.
LoadAttempt ConfigTab::_attempt_load_a3() {
    const std::string driver = trim(a3_driver_text());
    // This is a copy of its own, which matters because the saved PIN it may come from is wiped
    // further down.
    SecretString pin(_effective_a3_pin());
    if (driver.empty()) {
        _set_loader(nullptr);
        _clear_cert_preview();
        return {false, std::nullopt};
    }
    const std::string cert_id = _selected_cert_id();
    // The token is released before it is opened again.
    _set_loader(nullptr);

    QString status;
    std::string message;
    try {
        auto signer = open_a3_signer(driver, pin.str(),
                                     cert_id.empty() ? std::nullopt : std::optional(cert_id));
        // The settings are touched only once the token is open and its certificate described. An
        // exception up to here leaves the saved values as they were, although the previous signer
        // is already gone.
        _apply_certificate_info_preview(describe_certificate(signer->certificate()));
        cfg_.cert.cert_type = "a3";
        cfg_.cert.pkcs11_driver = driver;
        wipe(cfg_.cert.pkcs11_pin);
        cfg_.cert.pkcs11_pin = pin.str();
        cfg_.cert.pkcs11_cert_id = cert_id;
        _set_loader(std::move(signer));
        return {true, std::nullopt};
    } catch (const SignerError& e) {
        message = e.user_message();
        status = qstr(message);
    } catch (const std::exception& e) {
        message = e.what();
        status = QStringLiteral("Erro: ") + qstr(message);
    }
    _clear_cert_preview();
    show_status_error(status);
    return {false, message};
}

}  // namespace quorvel
