#pragma once

#include "signing/file_signing.hpp"

#include <QFutureWatcher>
#include <QWidget>

class QLineEdit;
class QPushButton;

namespace quorvel {

class AgentState;
class Dialogs;

// Signs a local file with the active signer into "<name>.p7s" inside a chosen folder. The click
// on "Assinar e guardar" is the user's consent: no confirmation dialog is shown.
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

private:
    AgentState& cfg_;
    Dialogs& dialogs_;
    QLineEdit* file_field_ = nullptr;
    QLineEdit* folder_field_ = nullptr;
    QPushButton* browse_file_ = nullptr;
    QPushButton* browse_folder_ = nullptr;
    QPushButton* sign_button_ = nullptr;
    // The worker's signature. Destroying the tab does not wait for it: the watcher lets go of the
    // future, whose outcome then reaches no one, and the work touches only the shared state.
    QFutureWatcher<FileSigningOutcome>* watcher_ = nullptr;
    bool signing_ = false;

    void show_outcome();
};

}  // namespace quorvel
