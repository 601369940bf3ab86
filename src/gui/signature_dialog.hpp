#pragma once

#include "core/bytes.hpp"
#include "gui/dialog_text.hpp"
#include "gui/document_preview.hpp"
#include "state/confirmation.hpp"

#include <QDialog>
#include <QLabel>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QPushButton;
class QTimer;
class QUrl;

namespace quorvel {

class CertificateChooser;
class PreviewFolder;

// Where the dialog reads the time and how it opens a file; tests pass their own.
struct SignatureDialogOptions {
    std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
    std::function<bool(const QUrl&)> open_url;  // empty: the desktop's default application
};

// The question put to the user before a signature requested by a page: who asks, which document
// (name, size, fingerprint, a way to view it), what the signature produces (its format; for a PDF
// the number of pages, the reason and location signed in the user's name, shown whole, and
// whether the signature is visible in the document) and the certificate that will sign, chosen in
// the dialog when the user holds a set of certificates (a certificate not open yet is opened with
// the secret typed here before "Sim" counts; Return in that field only checks the secret). For a
// page that asks to see every certificate, the dialog is that one plain question. "Sim" and
// "Visualizar documento" have no keyboard shortcut and count only a second after the dialog
// appears, after it regains the focus and after every key pressed in it, so keys typed for
// another window can never approve or open anything; Return and Escape answer "Não". The dialog
// does not take the focus when it appears, and while it is shown the agent's other windows take
// no input. Accepted means "Sim".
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
    // Whether a press on "Sim" (or on "Visualizar documento") now counts.
    bool armed() const;

    // Closes the dialog as not approved: the request was answered elsewhere (its client went
    // away, its time ran out).
    void close_answered();
    bool closed_as_answered() const { return closed_as_answered_; }

    // Every text of the dialog, one line per item, in the order shown.
    QString text() const;
    QString full_fingerprint() const { return full_fingerprint_; }
    // What the content check decided for "Visualizar documento".
    const PreviewPlan& preview_plan() const { return preview_plan_; }
    // The copy written by the last "Visualizar documento"; empty when none is left.
    QString preview_path() const { return preview_path_; }

    QPushButton* yes_button() const { return yes_; }
    QPushButton* no_button() const { return no_; }
    QPushButton* view_button() const { return view_; }
    QPushButton* copy_button() const { return copy_; }
    QLabel* message_label() const { return message_; }
    NameField* name_field() const { return name_; }
    QLabel* question_label() const { return question_; }
    QLabel* origin_label() const { return origin_; }
    QLabel* size_label() const { return size_; }
    QLabel* fingerprint_label() const { return fingerprint_; }
    QLabel* certificate_label() const { return certificate_; }
    QLabel* format_line() const { return format_; }
    // The PDF's lines; hidden (and not in text()) when they do not apply.
    QLabel* pages_line() const { return pages_; }
    QLabel* reason_line() const { return reason_; }
    QLabel* location_line() const { return location_; }
    QLabel* visibility_line() const { return visibility_; }
    QLabel* notice_label() const { return notice_; }
    // The certificate chooser; null without a set of certificates.
    CertificateChooser* chooser() const { return chooser_; }
    // The certificate chosen when "Sim" was accepted; empty without a set of certificates.
    std::string chosen_certificate() const;

    void done(int result) override;
    void setVisible(bool visible) override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool blocks_input_to(const QWidget& widget) const;
    void set_buttons_enabled(bool enabled);
    void disarm();
    void arm_after_delay();
    void restart_delay();
    void note_key(const QKeyEvent& key);
    void on_pressed(QPushButton* button);
    void approve();
    void build_listing_question(const std::string& origin);
    bool take_counted_press(QPushButton* button);
    void show_notice(const QString& text);
    void open_preview();
    void remove_preview();
    std::chrono::steady_clock::time_point now() const;

    SignatureDialogOptions options_;
    ConfirmationKind kind_;
    std::shared_ptr<const Bytes> document_;
    std::string display_name_;
    QString full_fingerprint_;
    PreviewPlan preview_plan_;
    std::unique_ptr<PreviewFolder> preview_folder_;
    QString preview_path_;
    bool armed_pending_ = false;
    std::chrono::steady_clock::time_point armed_at_{};
    bool closed_as_answered_ = false;
    bool approving_ = false;
    // The key being held down, and whether its press found the dialog armed: one press reaches
    // the dialog several times (its ShortcutOverride, the key press, both passed to parents).
    int key_down_ = 0;
    bool key_found_armed_ = false;
    QPushButton* counted_press_ = nullptr;

    QLabel* origin_ = nullptr;
    QLabel* message_ = nullptr;
    NameField* name_ = nullptr;
    QLabel* size_ = nullptr;
    QLabel* fingerprint_ = nullptr;
    QLabel* certificate_ = nullptr;
    QLabel* format_ = nullptr;
    QLabel* pages_ = nullptr;
    QLabel* reason_ = nullptr;
    QLabel* location_ = nullptr;
    QLabel* visibility_ = nullptr;
    // What reason_ and location_ say, without the break opportunities added for the screen.
    QString reason_text_;
    QString location_text_;
    QLabel* question_ = nullptr;
    QLabel* notice_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* view_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* no_ = nullptr;
    QTimer* arming_timer_ = nullptr;
    CertificateChooser* chooser_ = nullptr;
};

}  // namespace quorvel
