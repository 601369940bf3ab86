#pragma once

#include "state/confirmation.hpp"

#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
template <typename T>
class QFutureWatcher;

namespace quorvel {

// The label of the password field for a file and of the PIN field for a token, and the remember
// box's text, shared by the signature dialog and the sign-file tab's prompt.
QString secret_caption(CertificateAccess access);
inline constexpr const char* REMEMBER_TEXT = "Lembrar até fechar o quorvel";
inline constexpr const char* PIN_PAD_TEXT = "Digite o PIN no teclado do leitor.";

// The certificate part of the signature dialog when the user holds a set of certificates: the
// list to choose from (the default preselected) or the one certificate the page fixed, and, for
// a certificate that is not open yet, its password or PIN field with the remember box, or the
// reader's keypad notice.
class CertificateChooser final : public QWidget {
    Q_OBJECT

public:
    CertificateChooser(const ConfirmationRequest& request, QWidget* parent);
    ~CertificateChooser() override;
    CertificateChooser(const CertificateChooser&) = delete;
    CertificateChooser& operator=(const CertificateChooser&) = delete;

    // The id of the certificate chosen now; empty when there is none to choose.
    std::string selected_id() const;
    // Whether the chosen certificate must be opened (its secret, or the reader's keypad) before
    // it signs.
    bool needs_unlock() const;
    // Whether an opening started here has not ended yet.
    bool unlocking() const { return unlocking_; }
    // Opens the chosen certificate with what the field holds, on a worker thread (a token's login
    // or a reader's keypad takes seconds); the field is emptied at once and its text wiped.
    // `done` runs on this thread with whether it opened; a failure shows its reason here.
    void unlock(std::function<void(bool)> done = {});

    // The lines shown, in order, for the dialog's text().
    QStringList text_lines() const;

    QComboBox* choice_list() const { return list_; }
    QLabel* fixed_label() const { return fixed_; }
    QLabel* secret_label() const { return secret_label_; }
    QLineEdit* secret_field() const { return secret_; }
    QCheckBox* remember_box() const { return remember_; }
    QLabel* pin_pad_label() const { return pin_pad_; }
    QLabel* result_label() const { return result_; }

private:
    const CertificateEntry* selected() const;
    void show_access();
    void show_result(const QString& text, bool ok);
    void unlock_finished();

    std::shared_ptr<CertificateCatalog> catalog_;
    std::vector<CertificateEntry> choices_;
    // Opened here since the dialog appeared.
    std::set<std::string> opened_;
    bool unlocking_ = false;
    std::string unlocking_id_;
    std::function<void(bool)> unlock_done_;
    // Set when the chooser goes before its opening ends: the worker then lets go of what it
    // opened for a signature that will not come.
    std::shared_ptr<std::atomic<bool>> abandoned_;

    QComboBox* list_ = nullptr;
    QLabel* fixed_ = nullptr;
    QLabel* secret_label_ = nullptr;
    QLineEdit* secret_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QLabel* pin_pad_ = nullptr;
    QLabel* result_ = nullptr;
    QFutureWatcher<UnlockResult>* watcher_ = nullptr;
};

}  // namespace quorvel
