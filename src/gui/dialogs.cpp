/*
 * Shows the window's modal dialogs and turns their outcome into plain values: a bool, or an
 * optional that is empty when the user gave no answer. Dialogs are heap children of the parent
 * widget and run through one helper, which notices when the parent was destroyed meanwhile. After
 * it returns, a dialog may be touched only through its QPointer. The public methods then read the
 * result and delete what is left, except for the signature dialog, which stays with its caller.
 * Texts are set as plain text, so names from outside are not read as markup.
 */
#include "gui/dialogs.hpp"

#include "gui/certificate_chooser.hpp"
#include "gui/gui_support.hpp"
#include "gui/signature_dialog.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvel {
namespace {

// Qt's styles mask with their own glyph (often "●"); this one asks for "•" everywhere.
class BulletPasswordStyle final : public QProxyStyle {
    Q_OBJECT

public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        // Only the mask character is replaced; other hints go on to the wrapped style, so the look
        // stays the same.
        if (hint == SH_LineEdit_PasswordCharacter) {
            return PASSWORD_BULLET;
        }
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

}  // namespace

void install_portuguese_qt_texts() {
    // Static because installTranslator does not take ownership: the translator has to live as long
    // as the application uses it. When the Qt catalogue is not found, nothing is installed and Qt
    // keeps its own texts.
    static QTranslator translator;
    if (translator.load(QLocale(QStringLiteral("pt_BR")), QStringLiteral("qtbase"),
                        QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(&translator);
    }
}

void ensure_bullet_password_style() {
    // Makes repeated calls harmless: the style is replaced once, and later prompts find it in
    // place. The cast relies on the class's Q_OBJECT, hence the dialogs.moc include at the end.
    if (qobject_cast<BulletPasswordStyle*>(QApplication::style())) {
        return;
    }
    // QApplication takes ownership of the new style. Built without a base style, the proxy wraps
    // the platform's default one.
    QApplication::setStyle(new BulletPasswordStyle());
}

namespace {

// Runs a dialog created on the heap as a child of its parent. When the parent is destroyed while
// the dialog is open (the quit operation destroys the main window, also from a nested event
// loop), the dialog goes with it; a dialog on the stack would then be freed twice.
template <typename D>
std::optional<int> run_owned(D* dialog, QPointer<D>& guard) {
    // Set before exec, so that handlers running inside the nested event loop can already use the
    // guard.
    guard = dialog;
    const int result = dialog->exec();
    // A null guard means that the dialog died during exec, so its result code is dropped. Callers
    // comparing the optional with Accepted or Yes then get false, the same as for a refusal.
    if (!guard) {
        return std::nullopt;
    }
    return result;
}

// Pixels of a title bar that are not the title: the window icon and three buttons, with margins.
constexpr int TITLE_BAR_EXTRA = 160;

void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                  const QString& text) {
    auto* message = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    message->setTextFormat(Qt::PlainText);
    QPointer<QMessageBox> box;
    run_owned(message, box);
    // Deletes nothing when the parent has already taken the box with it, since the pointer is then
    // null.
    delete box.data();
}

}  // namespace

void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    show_message(parent, QMessageBox::Information, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    show_message(parent, QMessageBox::Warning, title, text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    show_message(parent, QMessageBox::Critical, title, text);
}

bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Question, title, text,
                                QMessageBox::Yes | QMessageBox::No, parent);
    box->setTextFormat(Qt::PlainText);
    box->button(QMessageBox::Yes)->setText(QStringLiteral("&Sim"));
    box->button(QMessageBox::No)->setText(QStringLiteral("&Não"));
    // A stray Enter must not authorise anything: No is the default button.
    box->setDefaultButton(QMessageBox::No);
    QPointer<QMessageBox> guard;
    const auto result = run_owned(box, guard);
    delete guard.data();
    // Only an explicit Yes counts; No, closing the box and losing the parent all give false.
    return result == QMessageBox::Yes;
}

bool QtDialogs::confirm_signature(SignatureDialog* dialog) {
    QPointer<SignatureDialog> guard;
    // The dialog is not deleted here, unlike in the other methods: the caller created it and may
    // still need it. It can be gone on return if its parent was destroyed, which also gives false.
    return run_owned(dialog, guard) == QDialog::Accepted;
}

QInputDialog* make_text_prompt(QWidget* parent, const QString& title, const QString& label,
                               bool masked) {
    if (masked) {
        // The style is application-wide, so it is installed only when a masked prompt first needs
        // it.
        ensure_bullet_password_style();
    }
    auto* dialog = new QInputDialog(parent);
    dialog->setInputMode(QInputDialog::TextInput);
    dialog->setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    dialog->setWindowTitle(title);
    dialog->setLabelText(label);
    // The prompt may name a file or a token: its label never reads markup.
    for (QLabel* shown : dialog->findChildren<QLabel*>()) {
        shown->setTextFormat(Qt::PlainText);
    }
    dialog->setOkButtonText(QStringLiteral("OK"));
    dialog->setCancelButtonText(QStringLiteral("Cancelar"));
    // Title bars usually draw the title in bold; room is left for the icon and the buttons.
    QFont title_font = dialog->font();
    title_font.setBold(true);
    const int title_width = QFontMetrics(title_font).horizontalAdvance(title) + TITLE_BAR_EXTRA;
    // The dialog's layout sets its minimum size from its contents when it is shown, so the width
    // is asked of the text field; the label and the buttons then stretch with it.
    const QMargins margins = dialog->layout() ? dialog->layout()->contentsMargins() : QMargins();
    if (auto* field = dialog->findChild<QLineEdit*>()) {
        // The margins are taken off because the field sits inside them. With a 400 pixel title the
        // wanted width is 560; with margins of 11 on each side the field asks for 538, provided
        // PROMPT_MIN_WIDTH is not larger.
        field->setMinimumWidth(std::max(PROMPT_MIN_WIDTH, title_width) - margins.left() -
                               margins.right());
    }
    return dialog;
}

std::optional<QString> QtDialogs::get_password_text(QWidget* parent, const QString& title,
                                                    const QString& label) {
    return run_text_dialog(make_text_prompt(parent, title, label, true));
}

std::optional<CertificateSecretAnswer> QtDialogs::get_certificate_secret(QWidget* parent,
                                                                         const QString& title,
                                                                         const QString& label) {
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(PROMPT_MIN_WIDTH);
    auto* column = new QVBoxLayout(dialog);
    auto* caption = new QLabel(label, dialog);
    caption->setTextFormat(Qt::PlainText);
    caption->setWordWrap(true);
    auto* field = new QLineEdit(dialog);
    field->setEchoMode(QLineEdit::Password);
    // Asks input methods not to show, store or predict what is typed here.
    field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    auto* remember = new QCheckBox(QString::fromUtf8(REMEMBER_TEXT), dialog);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    column->addWidget(caption);
    column->addWidget(field);
    column->addWidget(remember);
    column->addWidget(buttons);
    QPointer<QDialog> guard;
    const auto result = run_owned(dialog, guard);
    std::optional<CertificateSecretAnswer> answer;
    // Tests the guard and not the result: the field and the check box are children of the dialog,
    // so they exist only while it does.
    if (guard) {
        // Taken either way, so that a cancelled text is wiped too.
        SharedSecret secret = take_field_secret(field);
        if (result == QDialog::Accepted) {
            answer = CertificateSecretAnswer{std::move(secret), remember->isChecked()};
        }
    }
    delete guard.data();
    return answer;
}

std::optional<QString> QtDialogs::get_text(QWidget* parent, const QString& title,
                                           const QString& label) {
    return run_text_dialog(make_text_prompt(parent, title, label, false));
}

// Takes over the dialog and deletes it. An accepted empty field gives an empty string, which
// differs from the empty optional of a cancelled prompt.
std::optional<QString> QtDialogs::run_text_dialog(QInputDialog* dialog) {
    QPointer<QInputDialog> guard;
    const auto result = run_owned(dialog, guard);
    std::optional<QString> text;
    // Accepted implies that the dialog survived, so the guard can be dereferenced.
    if (result == QDialog::Accepted) {
        text = guard->textValue();
    }
    delete guard.data();
    return text;
}

// Blocks until finished() is true, with the event loop still running. Closing the box another way,
// or losing the parent, ends the wait too, so a return does not prove that the work is done.
void QtDialogs::show_until(QWidget* parent, const QString& title, const QString& text,
                           const std::function<bool()>& finished) {
    // Work that is already done shows no box, which avoids a flash on screen.
    if (finished()) {
        return;
    }
    auto* box =
        new QMessageBox(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    QTimer poll;
    QPointer<QMessageBox> guard;
    // The captured references stay valid because this function does not return while the box runs.
    // With the box as context, the connection also ends when the box is destroyed.
    QObject::connect(&poll, &QTimer::timeout, box, [&guard, &finished] {
        if (guard && finished()) {
            guard->done(0);
        }
    });
    // finished() runs on the interface thread every 50 ms, so it has to return quickly.
    poll.start(50);
    run_owned(box, guard);
    poll.stop();
    delete guard.data();
}

std::optional<QString> QtDialogs::open_file(QWidget* parent, const QString& title,
                                            const QString& filters) {
    auto* dialog = new QFileDialog(parent, title, QString(), filters);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Only one file that already exists can be chosen, which is why taking the first selected path
    // is enough.
    dialog->setFileMode(QFileDialog::ExistingFile);
    return run_file_dialog(dialog);
}

std::optional<QString> QtDialogs::save_file(QWidget* parent, const QString& title,
                                            const QString& filters, const QString& default_suffix) {
    auto* dialog = new QFileDialog(parent, title, QString(), filters);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // Added when the typed name has no suffix: "contrato" with "pdf" gives "contrato.pdf".
    dialog->setDefaultSuffix(default_suffix);
    return run_file_dialog(dialog);
}

std::optional<QString> QtDialogs::choose_folder(QWidget* parent, const QString& title) {
    auto* dialog = new QFileDialog(parent, title);
    dialog->setFileMode(QFileDialog::Directory);
    // ShowDirsOnly takes effect only in Directory mode, so the two settings belong together.
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    return run_file_dialog(dialog);
}

std::optional<QString> QtDialogs::run_file_dialog(QFileDialog* dialog) {
    QPointer<QFileDialog> guard;
    const auto result = run_owned(dialog, guard);
    std::optional<QString> path;
    // The result is tested first, because the guard may be null unless the dialog was accepted. An
    // accepted dialog without a selection counts as no choice, and constFirst is never called on
    // an empty list.
    if (result == QDialog::Accepted && !guard->selectedFiles().isEmpty()) {
        path = guard->selectedFiles().constFirst();
    }
    delete guard.data();
    return path;
}

}  // namespace quorvel

#include "dialogs.moc"
