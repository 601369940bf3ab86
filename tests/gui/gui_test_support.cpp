/*
 * Plays the user's part in tests of the window and checks what the window then shows or writes. A
 * test queues answers first; when the window opens a dialog, its override calls show, which
 * records it and takes the front answer if the kind matches. Queue order is therefore part of the
 * script, and answers still queued at destruction fail the test. Waits pump Qt's event loop in
 * short rounds under a time limit, so a stuck condition becomes a failed test instead of a hang.
 * The remaining helpers build a PDF, verify a signed one, and read filters and colours.
 */
#include "gui_test_support.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "gui/tab_sign_file.hpp"
#include "pdf_export.hpp"
#include "support/shell.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace quorvel::test {

void expect_signed_pdf(const Bytes& original, const std::filesystem::path& signed_file,
                       int signatures, const std::vector<std::string>& in_report) {
#if defined(_WIN32)
    (void)in_report;  // the build machine's verifiers check validity, not names
    if (!export_for_verifiers(original, read_file(signed_file), signatures)) {
        ADD_FAILURE() << "no pdfsig under Windows and no QUORVEL_PDF_EXPORT_DIR to hand "
                      << signed_file << " to the build machine's verifiers";
    }
#else
    (void)original;
    const std::string report = run_shell("pdfsig " + shell_quote(signed_file.string())).output;
    std::size_t found = 0;
    std::size_t valid = 0;
    // The search resumes one character after each hit, so it moves on to the next heading and ends
    // at npos.
    for (std::size_t at = report.find("Signature #"); at != std::string::npos;
         at = report.find("Signature #", at + 1)) {
        ++found;
    }
    // Counted apart from the headings: two signatures of which one is broken give found 2 and
    // valid 1, and the second expectation below fails.
    for (std::size_t at = report.find("Signature is Valid."); at != std::string::npos;
         at = report.find("Signature is Valid.", at + 1)) {
        ++valid;
    }
    EXPECT_EQ(found, static_cast<std::size_t>(signatures)) << report;
    EXPECT_EQ(valid, static_cast<std::size_t>(signatures)) << report;
    // Looking from the last heading onwards ties the coverage line to the last signature; the same
    // line under an earlier signature does not count.
    const std::size_t last = report.rfind("Signature #");
    EXPECT_TRUE(last != std::string::npos &&
                report.find("Total document signed", last) != std::string::npos)
        << report;
    for (const std::string& text : in_report) {
        EXPECT_NE(report.find(text), std::string::npos) << text << " not in:\n" << report;
    }
#endif
}

// Object numbers are vector positions plus one: the catalog is 1, the page tree 2 and the pages
// start at 3. The page tree is left empty at first because its Kids list is known only after the
// loop. With two pages it becomes "/Kids [3 0 R 4 0 R] /Count 2", and the trailer's Size is 5,
// object 0 included.
std::string one_file_pdf(int pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        kids += (kids.empty() ? "" : " ") + std::to_string(3 + i) + " 0 R";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    // The four bytes above 127 in the second line are the customary sign to other programs that
    // the file is binary.
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the byte position of its "N 0 obj". The
        // header is 15 bytes long, so object 1 gets the entry 0000000015. Anything inserted ahead
        // of the objects later would make the table wrong.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        // A cross-reference entry is exactly 20 bytes, counting the space before the line feed;
        // the 21st holds the terminating zero.
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

void choose_format(SignFileTab& tab, SignatureFormat format) {
    QComboBox* list = tab.format_list();
    // isHidden asks about the list itself, so the answer does not depend on whether the window
    // around it is on screen.
    if (list->isHidden()) {
        EXPECT_EQ(format, SignatureFormat::cades) << "no choice of format offered";
        return;
    }
    const int row = list->findData(static_cast<int>(format));
    // The assertion leaves this function only; the calling test carries on with the format
    // unchanged.
    ASSERT_GE(row, 0) << "not offered: " << format_name(format);
    list->setCurrentIndex(row);
}

const char* dialog_kind_name(DialogKind kind) {
    switch (kind) {
        case DialogKind::Information:
            return "information";
        case DialogKind::Warning:
            return "warning";
        case DialogKind::Error:
            return "error";
        case DialogKind::Question:
            return "question";
        case DialogKind::Password:
            return "password";
        case DialogKind::Signature:
            return "signature";
        case DialogKind::Text:
            return "text";
        case DialogKind::OpenFile:
            return "open file";
        case DialogKind::SaveFile:
            return "save file";
        case DialogKind::Waiting:
            return "waiting";
        case DialogKind::Folder:
            return "folder";
        case DialogKind::CertificateSecret:
            return "certificate secret";
    }
    return "?";
}

// An answer may be left over because its dialog never came up, or because another kind stood in
// front of it and blocked the queue.
ScriptedDialogs::~ScriptedDialogs() {
    EXPECT_TRUE(answers_.empty()) << answers_.size()
                                  << " scripted dialog answer(s) never used, first for a "
                                  << (answers_.empty() ? ""
                                                       : dialog_kind_name(answers_.front().kind))
                                  << " dialog";
}

void ScriptedDialogs::answer_yes_no(bool yes, std::function<void()> while_open) {
    answers_.push_back(
        Answer{DialogKind::Question, yes, std::nullopt, false, std::move(while_open), {}});
}

// The answer's yes stays false and is not consulted: confirm_signature takes the outcome from the
// dialog that act has operated.
void ScriptedDialogs::answer_signature(std::function<void(SignatureDialog&)> act) {
    Answer answer{DialogKind::Signature, false, std::nullopt, false, {}, {}};
    answer.act = std::move(act);
    answers_.push_back(std::move(answer));
}

void ScriptedDialogs::answer_text(std::optional<QString> text) {
    answers_.push_back(Answer{DialogKind::Password, false, std::move(text), false, {}, {}});
}

void ScriptedDialogs::answer_input(std::optional<QString> text) {
    answers_.push_back(Answer{DialogKind::Text, false, std::move(text), false, {}, {}});
}

// The remember box travels in the answer's yes field, where get_certificate_secret reads it back.
void ScriptedDialogs::answer_certificate_secret(std::optional<QString> text, bool remember) {
    answers_.push_back(
        Answer{DialogKind::CertificateSecret, remember, std::move(text), false, {}, {}});
}

std::optional<CertificateSecretAnswer> ScriptedDialogs::get_certificate_secret(
    QWidget* parent, const QString& title, const QString& label) {
    const auto answer = show(DialogKind::CertificateSecret, parent, title, label, true);
    // No answer and a scripted cancel both end here. An empty text is still a value and goes on as
    // an empty secret.
    if (!answer || !answer->value) {
        return std::nullopt;
    }
    return CertificateSecretAnswer{SharedSecret(ustr(*answer->value)), answer->yes};
}

void ScriptedDialogs::answer_path(DialogKind kind, std::optional<QString> path) {
    answers_.push_back(Answer{kind, false, std::move(path), false, {}, {}});
}

// The failure waits its turn in the queue like an answer, so it hits the next dialog only if
// nothing is queued before it. It works for plain messages too, since show looks at the queue for
// them as well.
void ScriptedDialogs::fail_next(DialogKind kind) {
    answers_.push_back(Answer{kind, false, std::nullopt, true, {}, {}});
}

std::vector<ShownDialog> ScriptedDialogs::shown_of(DialogKind kind) const {
    std::vector<ShownDialog> out;
    for (const auto& d : shown_) {
        if (d.kind == kind) {
            out.push_back(d);
        }
    }
    return out;
}

std::optional<ScriptedDialogs::Answer> ScriptedDialogs::show(DialogKind kind, QWidget* parent,
                                                             const QString& title,
                                                             const QString& text,
                                                             bool needs_answer) {
    // Recorded before the queue is looked at, so a dialog that throws or has no answer still
    // appears in shown.
    shown_.push_back(ShownDialog{kind, title, text, parent});
    std::optional<Answer> answer;
    // Only the front is compared. With a Question and then a Password queued, a password dialog
    // gets no answer and both stay in the queue.
    if (!answers_.empty() && answers_.front().kind == kind) {
        answer = std::move(answers_.front());
        // Removed before while_open runs, so a dialog opened from inside it is matched against the
        // following answer.
        answers_.pop_front();
    } else if (needs_answer) {
        ADD_FAILURE() << "no scripted answer for the " << dialog_kind_name(kind) << " dialog \""
                      << title.toStdString() << "\": " << text.toStdString();
    }
    // Thrown before the open count goes up, so a failed dialog leaves the count as it was.
    if (answer && answer->fail) {
        throw std::runtime_error("the dialog could not be shown");
    }
    ++open_;
    // A dialog opened from while_open finds the count at 1 and raises it to 2; the maximum keeps
    // that overlap for the test to check.
    max_open_ = std::max(max_open_, open_);
    if (answer && answer->while_open) {
        answer->while_open();
    }
    --open_;
    return answer;
}

void ScriptedDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    show(DialogKind::Information, parent, title, text, false);
}

void ScriptedDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    show(DialogKind::Warning, parent, title, text, false);
}

void ScriptedDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    show(DialogKind::Error, parent, title, text, false);
}

bool ScriptedDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    const auto answer = show(DialogKind::Question, parent, title, text, true);
    return answer && answer->yes;
}

bool ScriptedDialogs::confirm_signature(SignatureDialog* dialog) {
    // The dialog may be destroyed while events run; the guard then turns null, which counts as
    // closed but not as accepted.
    QPointer<SignatureDialog> guard(dialog);
    const auto answer = show(DialogKind::Signature, dialog->parentWidget(), dialog->windowTitle(),
                             dialog->text(), true);
    if (!answer || !answer->act) {
        return false;
    }
    // show has already counted the dialog in and out again, so it is counted once more for the
    // time it is really visible.
    ++open_;
    max_open_ = std::max(max_open_, open_);
    dialog->show();
    answer->act(*dialog);
    const bool closed = wait_until([&] { return !guard || !guard->isVisible(); });
    --open_;
    if (!closed) {
        ADD_FAILURE() << "the signature dialog was never answered";
        // The guard cannot be null here: wait_until gives up straight after its condition was
        // false, which means the dialog still existed and was visible.
        guard->reject();
        return false;
    }
    return guard && guard->result() == QDialog::Accepted;
}

void approve_after_delay(SignatureDialog& dialog, TestClock& clock) {
    clock.advance(SignatureDialog::ARMING_DELAY);
    // Advancing the test clock fires no timer, so the dialog is told to look at the time again.
    dialog.update_arming();
    // A click on a disabled button does nothing. Stopping here names the cause, although the
    // dialog then stays open until confirm_signature's wait runs out.
    ASSERT_TRUE(dialog.yes_button()->isEnabled());
    dialog.yes_button()->click();
}

void decline(SignatureDialog& dialog) {
    dialog.no_button()->click();
}

std::optional<QString> ScriptedDialogs::get_password_text(QWidget* parent, const QString& title,
                                                          const QString& label) {
    const auto answer = show(DialogKind::Password, parent, title, label, true);
    return answer ? answer->value : std::nullopt;
}

void ScriptedDialogs::show_until(QWidget* parent, const QString& title, const QString& text,
                                 const std::function<bool()>& finished) {
    // A during_wait action runs inside this call, before the condition is first tested, so it can
    // be what makes the condition true.
    show(DialogKind::Waiting, parent, title, text, false);
    EXPECT_TRUE(wait_until(finished, std::chrono::seconds(30))) << "the wait never ended";
}

void ScriptedDialogs::during_wait(std::function<void()> while_open) {
    answers_.push_back(
        Answer{DialogKind::Waiting, false, std::nullopt, false, std::move(while_open), {}});
}

std::optional<QString> ScriptedDialogs::get_text(QWidget* parent, const QString& title,
                                                 const QString& label) {
    const auto answer = show(DialogKind::Text, parent, title, label, true);
    return answer ? answer->value : std::nullopt;
}

std::optional<QString> ScriptedDialogs::open_file(QWidget* parent, const QString& title,
                                                  const QString& filters) {
    const auto answer = show(DialogKind::OpenFile, parent, title, filters, true);
    return answer ? answer->value : std::nullopt;
}

std::optional<QString> ScriptedDialogs::save_file(QWidget* parent, const QString& title,
                                                  const QString& filters,
                                                  const QString& default_suffix) {
    // Stored before show, so the suffix is kept even when the dialog is scripted to fail.
    last_default_suffix = default_suffix;
    const auto answer = show(DialogKind::SaveFile, parent, title, filters, true);
    return answer ? answer->value : std::nullopt;
}

std::optional<QString> ScriptedDialogs::choose_folder(QWidget* parent, const QString& title) {
    const auto answer = show(DialogKind::Folder, parent, title, QString(), true);
    return answer ? answer->value : std::nullopt;
}

// The condition is tested before the time, so one that already holds returns true without running
// any events, and one that comes true during the last round still counts.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending; the short sleep keeps the loop
        // from taking a whole processor and leaves time to worker threads.
        QThread::msleep(2);
    }
    return true;
}

// A duration of zero returns without processing any events.
void spin_events(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

bool filter_shows(const QString& filters, const QString& name, const QString& file_name) {
    for (const QString& filter : filters.split(QStringLiteral(";;"))) {
        const qsizetype open = filter.indexOf(u'(');
        if (open < 0 || filter.left(open).trimmed() != name || !filter.endsWith(u')')) {
            continue;
        }
        // For "Nome (*.a *.b)" the parenthesis is at 5 and the size is 14, so 7 characters from
        // position 6 give "*.a *.b".
        const QString patterns = filter.mid(open + 1, filter.size() - open - 2);
        for (const QString& pattern : patterns.split(u' ', Qt::SkipEmptyParts)) {
            // The expression is anchored and case-sensitive: "*.a" matches "x.a" but neither
            // "x.ab" nor "X.A".
            const QRegularExpression match(
                QRegularExpression::wildcardToRegularExpression(pattern));
            if (match.match(file_name).hasMatch()) {
                return true;
            }
        }
        // The first filter of this name decides; a later one with the same name is not tried.
        return false;
    }
    ADD_FAILURE() << "no filter named " << name.toStdString() << " in " << filters.toStdString();
    return false;
}

QColor text_colour(const QWidget* widget) {
    return widget->palette().color(QPalette::WindowText);
}

bool has_colour(const QWidget* widget, const char* name) {
    return text_colour(widget) == QColor(QLatin1String(name));
}

// The expected shade is worked out from the widget's own background, so the check holds for light
// and dark palettes alike.
bool has_tone(const QWidget* widget, TextTone tone) {
    return text_colour(widget) ==
           readable_colour(tone, widget->palette().color(widget->backgroundRole()));
}

}  // namespace quorvel::test
