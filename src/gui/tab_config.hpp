#pragma once

#include "core/config.hpp"
#include "core/secret.hpp"
#include "gui/a1_panel.hpp"
#include "gui/a3_panel.hpp"
#include "pkcs11/pkcs11_drivers.hpp"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>

class QLabel;
class QPushButton;
class QRadioButton;

namespace quorvel {

class AllowedSitesPanel;
class CertificateSetPanel;
class AgentState;
class Dialogs;
class Signer;
class SignerService;
struct CertificateInfo;

// The outcome of a load attempt: (true, none) opened and active; (false, none) the input the
// kind needs is empty and nothing was opened; (false, message) opening failed with that text.
using LoadAttempt = std::pair<bool, std::optional<std::string>>;

// The configuration tab: the kind of certificate (A1 file or A3 token), the panel of that kind, a
// preview of the certificate last opened, Load (open and verify into the active signer) and Save
// (write the settings, then reopen), the opening itself done by the signing service; below them,
// the user's set of certificates (when the service keeps one) and the sites allowed to call the
// service, both changed at once.
class ConfigTab : public QWidget {
    Q_OBJECT

public:
    // `drivers` is where the token panel looks for PKCS#11 driver modules (the real system unless
    // a test says otherwise).
    ConfigTab(QWidget* parent, SignerService& signers, Dialogs& dialogs,
              DriverContext drivers = DriverContext::system());
    ~ConfigTab() override;

    // Shows the active signer's certificate in the information panel, if there is one.
    void sync_certificate_panel_if_loaded();

    // Button and radio handlers.
    void toggle_cert_type();
    void load_certificate();
    void save();

    // Replaces the active signer, closing the previous one (SignerService::install); nullptr
    // leaves none.
    void install_signer(std::shared_ptr<Signer> loader);
    void apply_certificate_info_preview(const CertificateInfo& info);
    void clear_cert_preview();

    LoadAttempt attempt_load_certificate();
    LoadAttempt attempt_load_a1();
    LoadAttempt attempt_load_a3();

    // The password typed, else the one held for this run when `path` is the file it was given
    // for, else none.
    SharedSecret effective_a1_password(const std::string& path, SharedSecret typed) const;

    // The type selector's value as config.toml writes it: "a1", "a3", or a saved value that is
    // neither.
    std::string cert_type() const;

    QRadioButton* a1_radio() const { return a1_radio_; }
    QRadioButton* a3_radio() const { return a3_radio_; }
    A1Panel* a1_panel() const { return a1_panel_; }
    A3Panel* a3_panel() const { return a3_panel_; }
    QPushButton* load_button() const { return load_button_; }
    QPushButton* save_button() const { return save_button_; }
    AllowedSitesPanel* sites_panel() const { return sites_panel_; }
    CertificateSetPanel* certificate_set_panel() const { return set_panel_; }
    QLabel* holder_label() const { return holder_; }
    QLabel* issuer_label() const { return issuer_; }
    QLabel* validity_label() const { return validity_; }
    QLabel* status_label() const { return status_; }

private:
    void show_status_error(const QString& text);
    void choose_kind(CertificateKind kind);
    // Whether the selector stands on the token; an unknown saved kind is worked with as a file.
    bool token_chosen() const;

    AgentState& cfg_;
    SignerService& signers_;
    Dialogs& dialogs_;
    CertificateKind kind_;
    std::string unknown_kind_;

    QRadioButton* a1_radio_ = nullptr;
    QRadioButton* a3_radio_ = nullptr;
    A1Panel* a1_panel_ = nullptr;
    A3Panel* a3_panel_ = nullptr;
    QPushButton* load_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    AllowedSitesPanel* sites_panel_ = nullptr;
    CertificateSetPanel* set_panel_ = nullptr;
    QLabel* holder_ = nullptr;
    QLabel* issuer_ = nullptr;
    QLabel* validity_ = nullptr;
    QLabel* status_ = nullptr;
};

}  // namespace quorvel
