#pragma once

#include "state/certificate_catalog.hpp"

#include <QGroupBox>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace quorvel {

class AgentState;
class Dialogs;

// The user's set of certificates in the configuration tab: one row each (holder, CPF/CNPJ,
// e-CPF/e-CNPJ, A1/A3, validity, the default marked, "alterado" for a file changed on disk),
// "Adicionar arquivo…", "Remover" (further A1 files only), "Usar como padrão", and the details of
// the selected one below. It reads the set again whenever the set says it changed; without a set
// it stays hidden.
class CertificateSetPanel final : public QGroupBox {
    Q_OBJECT

public:
    static constexpr int POLL_MS = 1000;

    CertificateSetPanel(QWidget* parent, AgentState& cfg, Dialogs& dialogs);

    // Reads the set again when it changed since the last reading (the timer calls this).
    void refresh_if_changed();
    // Button handlers.
    void add_file();
    void remove_selected();
    void make_selected_default();

    // The id of the selected row; empty when none is.
    std::string selected_id() const;
    // Selects the row of this id, if it is listed.
    void select(const std::string& id);

    QTreeWidget* list() const { return list_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* remove_button() const { return remove_; }
    QPushButton* default_button() const { return default_; }
    QLabel* details_label() const { return details_; }

private:
    void show_entries();
    void show_selected();
    const CertificateEntry* selected_entry() const;
    // Runs one change of the set; false (after telling the user) when it did not happen.
    bool change_set(const char* what, const std::function<bool()>& change);

    AgentState& cfg_;
    Dialogs& dialogs_;
    std::shared_ptr<CertificateCatalog> catalog_;
    std::uint64_t generation_ = 0;
    std::vector<CertificateEntry> entries_;

    QTreeWidget* list_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* default_ = nullptr;
    QLabel* details_ = nullptr;
    QTimer* poll_ = nullptr;
};

// The details of one certificate, one "Caption: value" line each, as the panel shows them.
QString certificate_details(const CertificateEntry& entry);

}  // namespace quorvel
