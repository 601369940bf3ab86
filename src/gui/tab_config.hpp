#pragma once

#include "pkcs11/pkcs11_drivers.hpp"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace quorvel {

class AppConfig;
class Dialogs;
class Signer;
struct CertificateInfo;
struct TokenCertificate;

// The outcome of a load attempt: (true, none) opened and active; (false, none) the input the
// kind needs is empty and nothing was opened; (false, message) opening failed with that text.
using LoadAttempt = std::pair<bool, std::optional<std::string>>;

// The configuration tab: the kind of certificate (A1 file or A3 token), its inputs, a preview of
// the certificate last opened, Load (open and verify into the active signer) and Save (write
// the settings, then reopen).
class ConfigTab : public QWidget {
    Q_OBJECT

public:
    // `drivers` is where the token panel looks for PKCS#11 driver modules (the real system unless
    // a test says otherwise); the driver field's initial value is decided here, once.
    ConfigTab(QWidget* parent, AppConfig& cfg, Dialogs& dialogs,
              DriverContext drivers = DriverContext::system());
    ~ConfigTab() override;

    // Shows the active signer's certificate in the information panel, if there is one.
    void sync_certificate_panel_if_loaded();

    // Button and radio handlers.
    void _toggle_cert_type();
    void _browse_pfx();
    void _load_certificate();
    void _save();

    // Replaces the active signer, closing the previous one first; nullptr leaves none.
    void _set_loader(std::shared_ptr<Signer> loader);
    void _apply_certificate_info_preview(const CertificateInfo& info);
    void _clear_cert_preview();

    LoadAttempt _attempt_load_certificate();
    LoadAttempt _attempt_load_a1();

    // The token panel's operations (tab_config_a3.cpp).
    void _browse_driver();
    void _detect_driver();
    void _list_certificates();
    LoadAttempt _attempt_load_a3();
    std::string _selected_cert_id() const;
    std::string _effective_a3_pin() const;
    bool _a3_reload_needed(const std::string& driver, const std::string& cert_id) const;

    // The type selector's value: "a1", "a3", or a saved value that is neither.
    const std::string& cert_type() const { return cert_type_; }

    QRadioButton* a1_radio() const { return a1_radio_; }
    QRadioButton* a3_radio() const { return a3_radio_; }
    QWidget* a1_panel() const { return a1_panel_; }
    QWidget* a3_panel() const { return a3_panel_; }
    QLineEdit* pfx_path_field() const { return pfx_path_; }
    QLineEdit* pfx_password_field() const { return pfx_password_; }
    QPushButton* browse_button() const { return browse_button_; }
    QPushButton* load_button() const { return load_button_; }
    QPushButton* save_button() const { return save_button_; }
    QLabel* holder_label() const { return holder_; }
    QLabel* issuer_label() const { return issuer_; }
    QLabel* validity_label() const { return validity_; }
    QLabel* status_label() const { return status_; }

    QLineEdit* driver_field() const { return driver_field_; }
    QLineEdit* pin_field() const { return pin_field_; }
    QComboBox* cert_choice() const { return cert_choice_; }
    QPushButton* detect_button() const { return detect_button_; }
    QPushButton* browse_driver_button() const { return browse_driver_button_; }
    QPushButton* list_button() const { return list_button_; }
    QLabel* a3_hint_label() const { return a3_hint_; }
    // The certificates of the last successful listing; entry i of the drop-down describes
    // element i.
    const std::vector<TokenCertificate>& a3_certs() const { return _a3_certs; }

private:
    QWidget* build_a1_panel();
    // The token panel (row 2 of the certificate frame), in tab_config_a3.cpp.
    QWidget* build_a3_panel();
    // The driver field's first text: the saved driver, else the proposed default, else empty.
    std::string initial_a3_driver() const;
    // The A3 driver field's text, untrimmed.
    std::string a3_driver_text() const;
    // The A3 PIN field's text, as typed.
    std::string a3_pin_text() const;
    void show_status_error(const QString& text);

    AppConfig& cfg_;
    Dialogs& dialogs_;
    DriverContext drivers_;
    std::string cert_type_;
    std::vector<TokenCertificate> _a3_certs;

    QRadioButton* a1_radio_ = nullptr;
    QRadioButton* a3_radio_ = nullptr;
    QWidget* a1_panel_ = nullptr;
    QWidget* a3_panel_ = nullptr;
    QLineEdit* pfx_path_ = nullptr;
    QLineEdit* pfx_password_ = nullptr;
    QPushButton* browse_button_ = nullptr;
    QPushButton* load_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QLabel* holder_ = nullptr;
    QLabel* issuer_ = nullptr;
    QLabel* validity_ = nullptr;
    QLabel* status_ = nullptr;

    QLineEdit* driver_field_ = nullptr;
    QLineEdit* pin_field_ = nullptr;
    QComboBox* cert_choice_ = nullptr;
    QPushButton* detect_button_ = nullptr;
    QPushButton* browse_driver_button_ = nullptr;
    QPushButton* list_button_ = nullptr;
    QLabel* a3_hint_ = nullptr;
};

}  // namespace quorvel
