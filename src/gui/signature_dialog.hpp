#pragma once

#include "core/bytes.hpp"
#include "state/confirmation.hpp"

#include <QDialog>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPushButton;
class QTemporaryDir;
class QTimer;
class QUrl;

namespace quorvel {

// Where the dialog reads the time and how it opens a file; tests pass their own.
struct SignatureDialogOptions {
    std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
    std::function<bool(const QUrl&)> open_url;  // empty: the desktop's default application
};

// "3a7f 19c2 0b4e 9d11": the first 16 hexadecimal digits of a digest, in groups of four.
QString short_fingerprint(ByteView digest);

// The name of the copy of a document opened for viewing: the cleaned display name without any
// folder part, keeping its extension only when it is a known document type (otherwise ".bin"),
// so that viewing never runs a program.
QString preview_file_name(const std::string& display_name);

// The question put to the user before a signature requested by a page: who asks, which document
// (name, size, fingerprint, a way to view it) and the certificate that will sign. "Sim" has no
// keyboard shortcut and stays disabled for a second after the dialog appears and after it
// regains the focus, so keys typed for another window can never approve; Return and Escape
// answer "Não". Accepted means "Sim".
class SignatureDialog final : public QDialog {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds ARMING_DELAY{1000};
    static constexpr std::size_t NAME_CHARS = 120;

    SignatureDialog(const ConfirmationRequest& request, QWidget* parent,
                    SignatureDialogOptions options = {});
    ~SignatureDialog() override;
    SignatureDialog(const SignatureDialog&) = delete;
    SignatureDialog& operator=(const SignatureDialog&) = delete;

    // Enables "Sim" once the delay has passed (its timer calls this; tests call it after moving
    // their clock).
    void update_arming();

    // Closes the dialog as not approved: the request was answered elsewhere (its client went
    // away, its time ran out).
    void close_answered();
    bool closed_as_answered() const { return closed_as_answered_; }

    // Every text of the dialog, one line per item, as shown.
    QString text() const;
    QString full_fingerprint() const { return full_fingerprint_; }
    // The copy written by the last "Visualizar documento"; empty when none is left.
    QString preview_path() const { return preview_path_; }

    QPushButton* yes_button() const { return yes_; }
    QPushButton* no_button() const { return no_; }
    QPushButton* view_button() const { return view_; }
    QPushButton* copy_button() const { return copy_; }
    QLabel* message_label() const { return message_; }
    QLabel* origin_label() const { return origin_; }
    QLabel* size_label() const { return size_; }
    QLabel* fingerprint_label() const { return fingerprint_; }
    QLabel* certificate_label() const { return certificate_; }
    QLabel* notice_label() const { return notice_; }

    void done(int result) override;

protected:
    bool event(QEvent* event) override;

private:
    void disarm();
    void arm_after_delay();
    void open_preview();
    void remove_preview();
    std::chrono::steady_clock::time_point now() const;

    SignatureDialogOptions options_;
    std::shared_ptr<const Bytes> document_;
    std::string display_name_;
    QString full_fingerprint_;
    std::unique_ptr<QTemporaryDir> preview_dir_;
    QString preview_path_;
    bool armed_pending_ = false;
    std::chrono::steady_clock::time_point armed_at_{};
    bool closed_as_answered_ = false;

    QLabel* message_ = nullptr;
    QLabel* origin_ = nullptr;
    QLabel* size_ = nullptr;
    QLabel* fingerprint_ = nullptr;
    QLabel* certificate_ = nullptr;
    QLabel* notice_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* view_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* no_ = nullptr;
    QTimer* arming_timer_ = nullptr;
};

}  // namespace quorvel
