#pragma once

#include <QGroupBox>

#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace quorvel {

class AgentState;
class Dialogs;

// The web sites whose pages may call the service. The companion extension comes first and
// cannot be removed; "Adicionar…" takes an address as pasted from the browser and keeps its
// origin; "Remover" takes the selected site off. Every change is written to the configuration
// file at once (the allow-list only: the certificate is not opened again) and the service uses
// the new list from its next request. Below, the sites the user let see every certificate (name,
// CPF/CNPJ), each of which "Revogar" takes off.
class AllowedSitesPanel : public QGroupBox {
    Q_OBJECT

public:
    AllowedSitesPanel(QWidget* parent, AgentState& cfg, Dialogs& dialogs);

    // Button handlers.
    void add_site();
    void remove_site();
    void revoke_listing();
    // Shows the sites allowed to list the certificates again when that list changed.
    void refresh_listing();

    QListWidget* site_list() const { return list_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* remove_button() const { return remove_; }
    QListWidget* listing_list() const { return listing_list_; }
    QPushButton* revoke_button() const { return revoke_; }

private:
    // Shows the list in use; `select` is selected when it is on it.
    void show_sites(const std::string& select = {});
    void update_remove_button();
    // Writes and applies the list; false (after telling the user) when the file cannot be written.
    bool apply(const std::vector<std::string>& origins);

    AgentState& cfg_;
    Dialogs& dialogs_;
    QListWidget* list_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QListWidget* listing_list_ = nullptr;
    QPushButton* revoke_ = nullptr;
    std::vector<std::string> listing_shown_;
};

}  // namespace quorvel
