#pragma once

#include "core/secret.hpp"

#include <QWidget>

#include <string>

class QLineEdit;
class QPushButton;

namespace quorvel {

class Dialogs;

// The configuration tab's A1 panel: the PKCS#12 file's path with its chooser, and its password.
class A1Panel : public QWidget {
    Q_OBJECT

public:
    A1Panel(QWidget* parent, const std::string& saved_path, Dialogs& dialogs);

    // "Buscar…": puts the chosen file's path into the path field.
    void browse_pfx();

    // The path field's text without surrounding blanks.
    std::string path_text() const;
    // The password field's text as typed, in one wiped buffer; the field is left empty.
    SharedSecret take_password();

    QLineEdit* pfx_path_field() const { return pfx_path_; }
    QLineEdit* pfx_password_field() const { return pfx_password_; }
    QPushButton* browse_button() const { return browse_button_; }

private:
    Dialogs& dialogs_;
    QLineEdit* pfx_path_ = nullptr;
    QLineEdit* pfx_password_ = nullptr;
    QPushButton* browse_button_ = nullptr;
};

}  // namespace quorvel
