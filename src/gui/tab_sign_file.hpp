#pragma once

#include <QWidget>

#include <string>

class QLineEdit;
class QPushButton;

namespace quorvel {

class AgentState;
class Dialogs;

// Name of the envelope written for a source file: its last path component plus ".p7s".
std::string p7s_output_name(const std::string& source_path);

// Signs a local file with the active signer into "<name>.p7s" inside a chosen folder. The click
// on "Assinar e guardar" is the user's consent: no confirmation dialog is shown.
class SignFileTab : public QWidget {
    Q_OBJECT

public:
    SignFileTab(QWidget* parent, AgentState& cfg, Dialogs& dialogs);

    void browse_file();
    void browse_out_dir();
    void sign_and_save();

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
};

}  // namespace quorvel
