#pragma once

#include "core/secret.hpp"

#include <QString>

#include <functional>
#include <optional>

class QFileDialog;
class QInputDialog;
class QWidget;

namespace quorvel {

class SignatureDialog;

// A certificate's password or PIN as typed, and whether the user asked to keep it for the run.
struct CertificateSecretAnswer {
    SharedSecret secret;
    bool remember = false;
};

// Every modal dialog of the window goes through this interface, so that tests can script the
// answers instead of blocking on a real modal window.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    // True only for Yes; No or closing the dialog is false.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;

    // Runs the signature question until it is answered or closed; true only for "Sim". The
    // dialog stays the caller's, who deletes it afterwards (it may be gone already when its
    // parent was destroyed meanwhile).
    virtual bool confirm_signature(SignatureDialog* dialog) = 0;

    // A masked one-line prompt; nullopt when cancelled or closed.
    virtual std::optional<QString> get_password_text(QWidget* parent, const QString& title,
                                                     const QString& label) = 0;
    // A certificate's masked password or PIN field with the box "Lembrar até fechar o quorvel"
    // (off); nullopt when cancelled or closed. The typed text is wiped once taken.
    virtual std::optional<CertificateSecretAnswer> get_certificate_secret(QWidget* parent,
                                                                          const QString& title,
                                                                          const QString& label) = 0;
    // A plain one-line prompt; nullopt when cancelled or closed.
    virtual std::optional<QString> get_text(QWidget* parent, const QString& title,
                                            const QString& label) = 0;

    // A message without buttons, shown until `finished` holds (it is asked every 50 ms), for work
    // that goes on elsewhere and that the person is taking part in, such as a reader's keypad.
    virtual void show_until(QWidget* parent, const QString& title, const QString& text,
                            const std::function<bool()>& finished) = 0;

    // File choosers; `filters` uses Qt's "Name (*.a *.b);;Other (*)" form. nullopt when cancelled.
    virtual std::optional<QString> open_file(QWidget* parent, const QString& title,
                                             const QString& filters) = 0;
    // `default_suffix` (without the dot) is added to a typed name that has no extension.
    virtual std::optional<QString> save_file(QWidget* parent, const QString& title,
                                             const QString& filters,
                                             const QString& default_suffix) = 0;
    virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title) = 0;
};

// The real dialogs: QMessageBox, QInputDialog and QFileDialog. Message texts are shown as plain
// text, never as markup: they may carry names that came from outside.
class QtDialogs final : public Dialogs {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    bool confirm_signature(SignatureDialog* dialog) override;
    std::optional<QString> get_password_text(QWidget* parent, const QString& title,
                                             const QString& label) override;
    std::optional<CertificateSecretAnswer> get_certificate_secret(QWidget* parent,
                                                                  const QString& title,
                                                                  const QString& label) override;
    void show_until(QWidget* parent, const QString& title, const QString& text,
                    const std::function<bool()>& finished) override;
    std::optional<QString> get_text(QWidget* parent, const QString& title,
                                    const QString& label) override;
    std::optional<QString> open_file(QWidget* parent, const QString& title,
                                     const QString& filters) override;
    std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& filters,
                                     const QString& default_suffix) override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title) override;

private:
    static std::optional<QString> run_text_dialog(QInputDialog* dialog);
    static std::optional<QString> run_file_dialog(QFileDialog* dialog);
};

// The narrowest a one-line prompt may be: window managers size a dialog to its contents, and a
// short label left the title cut in the title bar.
inline constexpr int PROMPT_MIN_WIDTH = 360;

// The one-line prompt that get_password_text (masked) and get_text show, built but not shown. It
// is at least PROMPT_MIN_WIDTH wide and wide enough for its title in a title bar (bold, beside
// the window manager's buttons).
QInputDialog* make_text_prompt(QWidget* parent, const QString& title, const QString& label,
                               bool masked);

// The character that masked fields show for each typed character.
inline constexpr char16_t PASSWORD_BULLET = u'\u2022';

// Loads Qt's own Brazilian Portuguese texts (file choosers, standard buttons) when the system
// has them; without them Qt's English texts remain.
void install_portuguese_qt_texts();

// Makes every masked field of the application, the password prompt's included, show "•".
// Wraps the current application style once; calling it again does nothing.
void ensure_bullet_password_style();

}  // namespace quorvel
