#pragma once

#include "core/signature_format.hpp"
#include "signing/file_signing.hpp"

#include <QFutureWatcher>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class AgentState;
class CertificateCatalog;
class Dialogs;
struct CertificateEntry;

// How a signature started in the tab ended: the file signing's outcome, or why the chosen
// certificate could not be opened.
struct SignFileResult {
    FileSigningOutcome outcome;
    std::optional<std::string> unlock_failure;
};

// Signs a local file into "<name>.p7s" inside a chosen folder, or a PDF in place into
// "<name>-assinado.pdf" beside the original (PAdES, offered and preselected for a PDF): with the
// active signer, or, when the user holds a set of certificates, with the one chosen in the tab's
// list (the default preselected; one that needs its password or PIN asks for it first). The click
// on "Assinar e guardar" is the user's consent: no confirmation dialog is shown. What is signed
// here goes into the person's history as asked by "Arquivo local".
class SignFileTab : public QWidget {
    Q_OBJECT

public:
    SignFileTab(QWidget* parent, AgentState& cfg, Dialogs& dialogs);

    void browse_file();
    void browse_out_dir();
    // Starts the signature on a worker thread and returns; its outcome is shown once it is done.
    // The button stays disabled meanwhile, and a call while one runs does nothing.
    void sign_and_save();
    // Whether a signature started here has not been shown yet.
    bool signing() const { return signing_; }

    QLineEdit* file_field() const { return file_field_; }
    QLineEdit* folder_field() const { return folder_field_; }
    QPushButton* browse_file_button() const { return browse_file_; }
    QPushButton* browse_folder_button() const { return browse_folder_; }
    QPushButton* sign_button() const { return sign_button_; }
    QComboBox* certificate_list() const { return certificate_list_; }
    // The choice of format, shown only for a PDF (named .pdf, or starting with "%PDF-").
    QComboBox* format_list() const { return format_list_; }
    // What "Assinar e guardar" produces now: the format chosen for a PDF, a .p7s otherwise.
    SignatureFormat chosen_format() const;
    // The id of the certificate chosen in the list; empty without a set of certificates.
    std::string chosen_certificate() const;
    // Reads the set again when it changed (its timer calls this).
    void refresh_certificates();

private:
    AgentState& cfg_;
    Dialogs& dialogs_;
    QLineEdit* file_field_ = nullptr;
    QLineEdit* folder_field_ = nullptr;
    QPushButton* browse_file_ = nullptr;
    QPushButton* browse_folder_ = nullptr;
    QPushButton* sign_button_ = nullptr;
    QLabel* certificate_caption_ = nullptr;
    QComboBox* certificate_list_ = nullptr;
    QGroupBox* frame_ = nullptr;
    QLabel* format_caption_ = nullptr;
    QComboBox* format_list_ = nullptr;
    QLabel* p7s_note_ = nullptr;
    QLabel* pades_note_ = nullptr;
    bool file_is_pdf_ = false;
    std::shared_ptr<CertificateCatalog> catalog_;
    std::uint64_t generation_ = 0;
    std::vector<std::string> listed_ids_;
    // The worker's signature. Destroying the tab does not wait for it: the watcher lets go of the
    // future, whose outcome then reaches no one, and the work touches only the shared state.
    QFutureWatcher<SignFileResult>* watcher_ = nullptr;
    bool signing_ = false;

    void show_outcome();
    // Offers the choice of format when the file named is a PDF, and shows where the chosen
    // format writes.
    void update_format_choice();
    void show_chosen_format();
    // Opens the certificate chosen in the list (asking its secret when it needs one) and signs
    // with it on the worker thread.
    void sign_with_chosen(std::string source, std::string folder, SignatureFormat format);
};

}  // namespace quorvel
