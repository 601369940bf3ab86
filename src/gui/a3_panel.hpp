#pragma once

#include "core/secret.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/pkcs11_drivers.hpp"

#include <QWidget>

#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class AgentState;
class Dialogs;
class SignerService;

// The configuration tab's token (A3) panel: the PKCS#11 driver with detection and a chooser, the
// PIN, and the certificates of the token. Token work is done by the signing service, on the GUI
// thread, inside the button handlers.
class A3Panel : public QWidget {
    Q_OBJECT

public:
    // `drivers` is where driver modules are looked for; the driver field's first text is the saved
    // driver, else the proposed default, else empty.
    A3Panel(QWidget* parent, SignerService& signers, Dialogs& dialogs, DriverContext drivers);

    // Button handlers.
    void browse_driver();
    void detect_driver();
    void list_certificates();

    // The CKA_ID of the certificate chosen in the drop-down, else the saved one.
    std::string selected_cert_id() const;
    // The PIN field's text, else the PIN held for this run; the field is left as it is.
    SharedSecret effective_a3_pin() const;
    // The same, leaving the PIN field empty: the PIN is then held in one buffer only.
    SharedSecret take_effective_a3_pin();
    // Whether Save must open the token again, or whether the active token signer already is
    // this driver, certificate and PIN.
    bool a3_reload_needed(const std::string& driver, const std::string& cert_id) const;

    // The driver field's text, untrimmed.
    std::string driver_text() const;

    QLineEdit* driver_field() const { return driver_field_; }
    QLineEdit* pin_field() const { return pin_field_; }
    QComboBox* cert_choice() const { return cert_choice_; }
    QPushButton* detect_button() const { return detect_button_; }
    QPushButton* browse_driver_button() const { return browse_driver_button_; }
    QPushButton* list_button() const { return list_button_; }
    QLabel* a3_hint_label() const { return a3_hint_; }
    // The certificates of the last successful listing; entry i of the drop-down describes
    // element i.
    const std::vector<TokenCertificate>& a3_certs() const { return a3_certs_; }

private:
    AgentState& cfg_;
    SignerService& signers_;
    Dialogs& dialogs_;
    DriverContext drivers_;
    std::vector<TokenCertificate> a3_certs_;

    QLineEdit* driver_field_ = nullptr;
    QLineEdit* pin_field_ = nullptr;
    QComboBox* cert_choice_ = nullptr;
    QPushButton* detect_button_ = nullptr;
    QPushButton* browse_driver_button_ = nullptr;
    QPushButton* list_button_ = nullptr;
    QLabel* a3_hint_ = nullptr;
};

}  // namespace quorvel
