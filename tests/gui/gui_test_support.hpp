#pragma once

// Helpers of the GUI tests: dialogs whose answers a test scripts before it clicks, a log
// recorder, an event-loop wait and a minimal signer.

#include "core/signature_format.hpp"
#include "crypto/signer.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "gui/signature_dialog.hpp"
#include "support/log_capture.hpp"
#include "support/test_signer.hpp"

#include <spdlog/sinks/base_sink.h>

#include <QColor>
#include <QString>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace quorvel {
class SignFileTab;
}

namespace quorvel::test {

enum class DialogKind {
    Information,
    Warning,
    Error,
    Question,
    Password,
    Signature,
    Text,
    OpenFile,
    SaveFile,
    Folder,
    Waiting,
    CertificateSecret
};
const char* dialog_kind_name(DialogKind kind);

struct ShownDialog {
    DialogKind kind;
    QString title;
    QString text;  // message, prompt label, or the chooser's filters
    QWidget* parent = nullptr;
};

// Dialogs that never block: each dialog is recorded, and the ones that need an answer take the
// next scripted answer of their kind. A dialog without a scripted answer fails the test and is
// treated as cancelled. `while_open` runs while the dialog counts as open (for example to spin
// the event loop as a real modal dialog does).
class ScriptedDialogs final : public Dialogs {
public:
    ~ScriptedDialogs() override;

    void answer_yes_no(bool yes, std::function<void()> while_open = {});
    // The next signature dialog is shown (not modally) and handed to `act`, which plays the
    // user (clicks, keys, moving a test clock); the dialog then counts as open until something
    // closes it, at most 10 seconds.
    void answer_signature(std::function<void(SignatureDialog&)> act);
    void answer_text(std::optional<QString> text);
    // Runs `while_open` while the next waiting message is up, before its wait starts.
    void during_wait(std::function<void()> while_open);
    // The next plain prompt's answer.
    void answer_input(std::optional<QString> text);
    // The next certificate password or PIN prompt's answer: the text typed (nullopt: cancelled)
    // and the remember box.
    void answer_certificate_secret(std::optional<QString> text, bool remember = false);
    void answer_path(DialogKind kind, std::optional<QString> path);
    // Makes the next dialog of this kind throw, as a failing toolkit would.
    void fail_next(DialogKind kind);

    const std::vector<ShownDialog>& shown() const { return shown_; }
    std::vector<ShownDialog> shown_of(DialogKind kind) const;
    void clear_shown() { shown_.clear(); }
    int max_open() const { return max_open_; }
    std::size_t answers_left() const { return answers_.size(); }

    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    bool confirm_signature(SignatureDialog* dialog) override;
    std::optional<QString> get_password_text(QWidget* parent, const QString& title,
                                             const QString& label) override;
    // Recorded, then the event loop runs until `finished` holds.
    void show_until(QWidget* parent, const QString& title, const QString& text,
                    const std::function<bool()>& finished) override;
    std::optional<CertificateSecretAnswer> get_certificate_secret(QWidget* parent,
                                                                  const QString& title,
                                                                  const QString& label) override;
    std::optional<QString> get_text(QWidget* parent, const QString& title,
                                    const QString& label) override;
    std::optional<QString> open_file(QWidget* parent, const QString& title,
                                     const QString& filters) override;
    std::optional<QString> save_file(QWidget* parent, const QString& title, const QString& filters,
                                     const QString& default_suffix) override;
    std::optional<QString> choose_folder(QWidget* parent, const QString& title) override;

    // The default suffix given to the last save dialog.
    QString last_default_suffix;

private:
    struct Answer {
        DialogKind kind;
        bool yes = false;
        std::optional<QString> value;
        bool fail = false;
        std::function<void()> while_open;
        std::function<void(SignatureDialog&)> act;
    };

    // Records the dialog and returns the scripted answer for it, if the kind needs one.
    std::optional<Answer> show(DialogKind kind, QWidget* parent, const QString& title,
                               const QString& text, bool needs_answer);

    std::deque<Answer> answers_;
    std::vector<ShownDialog> shown_;
    int open_ = 0;
    int max_open_ = 0;
};

// A steady clock that moves only when the test says so.
class TestClock {
public:
    std::chrono::steady_clock::time_point now() const { return now_; }
    void advance(std::chrono::milliseconds by) { now_ += by; }
    std::function<std::chrono::steady_clock::time_point()> function() const {
        return [this] { return now_; };
    }

private:
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// The user's two answers to a signature dialog: "Sim" once its delay has passed on `clock`, and
// "Não".
void approve_after_delay(SignatureDialog& dialog, TestClock& clock);
void decline(SignatureDialog& dialog);

// Runs the event loop until `done` holds or `limit` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the event loop for about this long.
void spin_events(std::chrono::milliseconds duration);

// Whether the file chooser filter named `name` in `filters` ("Nome (*.a *.b);;Outro (*)") shows a
// file of this name, matching its patterns as Qt's file dialog does.
bool filter_shows(const QString& filters, const QString& name, const QString& file_name);

// A small but whole PDF: `pages` empty pages, with the cross-reference table it needs.
std::string one_file_pdf(int pages = 1);

// A PDF the window signed, checked as a reader would: pdfsig finds `signatures` signatures, each
// valid, the last covering the whole file, and each text of `in_report` in what it prints. Windows
// has no pdfsig: there the file goes to the build machine's verifiers (pdfsig, mutool and qpdf, by
// tests/windows/verify-pdfs.sh), and a run without QUORVEL_PDF_EXPORT_DIR fails the test.
void expect_signed_pdf(const Bytes& original, const std::filesystem::path& signed_file,
                       int signatures, const std::vector<std::string>& in_report = {});

// Picks `format` in the sign-file tab's choice; a format other than .p7s fails the test when the
// tab offers no choice (the file is not a PDF).
void choose_format(SignFileTab& tab, SignatureFormat format);

// The colour a widget draws its text with.
QColor text_colour(const QWidget* widget);
bool has_colour(const QWidget* widget, const char* name);
// Whether the widget shows the tone's shade for the background it is drawn on.
bool has_tone(const QWidget* widget, TextTone tone);

}  // namespace quorvel::test
