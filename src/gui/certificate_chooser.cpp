/*
 * Shows which certificate will sign and opens it when it still needs a password, a PIN or the
 * reader's keypad. The selection drives the rest: show_access shows just the widgets the chosen
 * entry needs, and unlock hands the typed secret to a worker thread. The watcher brings the result
 * back to the GUI thread, where unlock_finished records the opened id, refreshes the widgets and
 * calls the caller's function. The worker shares only the catalog and an atomic flag with the
 * chooser, so it can end after the chooser is gone.
 */
#include "gui/certificate_chooser.hpp"

#include "gui/certificate_text.hpp"
#include "gui/gui_support.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QtConcurrent/QtConcurrentRun>

namespace quorvel {
namespace {

QLabel* plain(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Certificate names come from outside the program; as plain text, markup inside them is shown
    // literally and not interpreted.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

QString secret_caption(CertificateAccess access) {
    return access == CertificateAccess::needs_pin ? QStringLiteral("PIN do token:")
                                                  : QStringLiteral("Senha do arquivo:");
}

CertificateChooser::CertificateChooser(const ConfirmationRequest& request, QWidget* parent)
    : QWidget(parent),
      catalog_(request.catalog),
      choices_(request.choices),
      abandoned_(std::make_shared<std::atomic<bool>>(false)) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(plain(QStringLiteral("Certificado:"), this), 0, 0);
    // Exactly one of fixed_ and list_ is created, and the other stays null. A fixed request
    // without choices takes the list branch, which shows the disabled notice.
    if (request.certificate_fixed && !choices_.empty()) {
        fixed_ = plain(entry_summary(choices_.front()), this);
        fixed_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(fixed_, 0, 1, 1, 2);
    } else {
        list_ = new QComboBox(this);
        // Stays at the first entry when no choice has the preselected id.
        int preselected = 0;
        for (std::size_t i = 0; i < choices_.size(); ++i) {
            list_->addItem(entry_summary(choices_[i]));
            if (choices_[i].id == request.preselected_id) {
                preselected = static_cast<int>(i);
            }
        }
        // The notice gives the list an index of 0 although choices_ is empty, so code that maps
        // the index to a choice must test choices_ first, as selected does.
        if (choices_.empty()) {
            list_->addItem(QStringLiteral("Nenhum certificado válido disponível"));
            list_->setEnabled(false);
        }
        list_->setCurrentIndex(preselected);
        grid->addWidget(list_, 0, 1, 1, 2);
        // Connected after the first setCurrentIndex, because the handler uses result_ and the
        // other widgets, which are created further down.
        connect(list_, &QComboBox::currentIndexChanged, this, [this] {
            result_->clear();
            result_->hide();
            show_access();
        });
    }

    secret_label_ = plain(QString(), this);
    secret_label_->setWordWrap(false);
    secret_ = new QLineEdit(this);
    secret_->setEchoMode(QLineEdit::Password);
    // Typed secrets are never offered to the desktop's input helpers nor kept for undo.
    secret_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                 Qt::ImhNoPredictiveText);
    remember_ = new QCheckBox(QString::fromUtf8(REMEMBER_TEXT), this);
    remember_->setChecked(false);
    pin_pad_ = plain(QString::fromUtf8(PIN_PAD_TEXT), this);
    result_ = plain(QString(), this);
    grid->addWidget(secret_label_, 1, 0);
    grid->addWidget(secret_, 1, 1);
    grid->addWidget(remember_, 2, 1, 1, 2);
    grid->addWidget(pin_pad_, 3, 0, 1, 3);
    grid->addWidget(result_, 4, 0, 1, 3);
    grid->setColumnStretch(1, 1);
    result_->hide();

    watcher_ = new QFutureWatcher<UnlockResult>(this);
    connect(watcher_, &QFutureWatcher<UnlockResult>::finished, this,
            [this] { guard_event_handler("unlock_certificate", [this] { unlock_finished(); }); });
    show_access();
}

CertificateChooser::~CertificateChooser() {
    // Destroying the watcher neither stops nor waits for the worker, so the flag is how a running
    // opening learns that its dialog has gone.
    abandoned_->store(true);
    QString left = secret_->text();
    // The field lets go of its text before the wipe. QString shares its buffer between copies, and
    // writing to a shared one would change a fresh copy and leave the original characters.
    secret_->setText(QString());
    wipe_text(left);
}

// The pointer leads into choices_, which stays unchanged after construction, so it is valid as
// long as the chooser. A fixed certificate is always element 0.
const CertificateEntry* CertificateChooser::selected() const {
    if (choices_.empty()) {
        return nullptr;
    }
    const int index = list_ ? list_->currentIndex() : 0;
    if (index < 0 || static_cast<std::size_t>(index) >= choices_.size()) {
        return nullptr;
    }
    return &choices_[static_cast<std::size_t>(index)];
}

std::string CertificateChooser::selected_id() const {
    const CertificateEntry* entry = selected();
    return entry ? entry->id : std::string();
}

// choices_ keeps the access each entry had when the dialog appeared, so opened_ is what tells that
// a certificate has been opened since. Kinds of access other than the three below need no opening.
bool CertificateChooser::needs_unlock() const {
    const CertificateEntry* entry = selected();
    if (entry == nullptr || opened_.count(entry->id) != 0) {
        return false;
    }
    return entry->access == CertificateAccess::needs_password ||
           entry->access == CertificateAccess::needs_pin ||
           entry->access == CertificateAccess::pin_pad;
}

void CertificateChooser::show_access() {
    const CertificateEntry* entry = selected();
    const bool unlock = needs_unlock();
    // The entry is read only when unlock is true, which already implies that there is one. A
    // password or PIN entry shows label, field and remember box; a keypad entry shows the box and
    // the notice; an opened one shows none of them.
    const bool pad = unlock && entry->access == CertificateAccess::pin_pad;
    const bool typed = unlock && !pad;
    if (typed) {
        secret_label_->setText(secret_caption(entry->access));
    }
    secret_label_->setVisible(typed);
    secret_->setVisible(typed);
    remember_->setVisible(unlock);
    pin_pad_->setVisible(pad);
    if (!typed) {
        QString left = secret_->text();
        secret_->setText(QString());
        wipe_text(left);
    }
}

void CertificateChooser::show_result(const QString& text, bool ok) {
    result_->setText(text);
    set_text_tone(result_, ok ? TextTone::ok : TextTone::error);
    result_->setVisible(!text.isEmpty());
}

// With an opening under way, no selection or no catalog, it returns without calling `done`. A
// certificate that needs no opening calls `done` with true at once, on the caller's stack.
void CertificateChooser::unlock(std::function<void(bool)> done) {
    const CertificateEntry* entry = selected();
    if (unlocking_ || entry == nullptr || !catalog_) {
        return;
    }
    if (!needs_unlock()) {
        if (done) {
            done(true);
        }
        return;
    }
    const bool pad = entry->access == CertificateAccess::pin_pad;
    // The field is emptied even if the opening then fails, so a new attempt needs the secret typed
    // again.
    SharedSecret secret = take_field_secret(secret_);
    if (!pad && secret.empty()) {
        show_result(entry->access == CertificateAccess::needs_pin
                        ? QStringLiteral("Digite o PIN do token.")
                        : QStringLiteral("Digite a senha do arquivo."),
                    false);
        if (done) {
            done(false);
        }
        return;
    }
    unlocking_ = true;
    // The list stays usable while the worker runs, so the id is kept here: the selection at the
    // end may be another certificate.
    unlocking_id_ = entry->id;
    unlock_done_ = std::move(done);
    show_result(pad ? QString::fromUtf8(PIN_PAD_TEXT) : QStringLiteral("Verificando…"), true);
    // Everything is captured by value and `this` is not, so the worker touches no widget. Its copy
    // of the catalog pointer keeps the catalog alive until it ends.
    watcher_->setFuture(
        QtConcurrent::run([catalog = catalog_, id = entry->id, secret = std::move(secret),
                           remember = remember_->isChecked(), abandoned = abandoned_]() mutable {
            UnlockResult result = catalog->unlock(id, secret, remember);
            // Only this handle lets go: an opened file's signer reads the password again when it
            // signs, and the catalog wipes the buffer after the signature (or at the session's
            // end when remembered). A failed unlock kept no holder, so the buffer is wiped now.
            secret.reset();
            // The dialog went away meanwhile: what was opened for its signature is let go.
            if (result.ok && !remember && abandoned->load()) {
                catalog->release_after_signature(id);
            }
            return result;
        }));
}

void CertificateChooser::unlock_finished() {
    unlocking_ = false;
    UnlockResult result;
    try {
        // An exception thrown in the worker is raised again here and becomes an ordinary failure
        // with its text as the message.
        result = watcher_->result();
    } catch (const std::exception& e) {
        result.message = e.what();
    }
    if (result.ok) {
        opened_.insert(unlocking_id_);
        show_result(QStringLiteral("Certificado pronto para assinar."), true);
    } else {
        show_result(result.message.empty() ? QStringLiteral("Não foi possível abrir o certificado.")
                                           : qstr(result.message),
                    false);
    }
    show_access();
    // Moved out before the call, so `done` may start another opening, which stores its own
    // function, or destroy the chooser: no member is used after it.
    if (auto done = std::exchange(unlock_done_, {})) {
        done(result.ok);
    }
}

// Asks isHidden and not isVisible, because a child widget counts as invisible until its window is
// shown; the lines are therefore right before the dialog appears too.
QStringList CertificateChooser::text_lines() const {
    QStringList lines;
    if (fixed_ != nullptr) {
        lines.append(QStringLiteral("Certificado: ") + fixed_->text());
    } else {
        lines.append(QStringLiteral("Certificado: ") + list_->currentText());
    }
    if (!secret_label_->isHidden()) {
        lines.append(secret_label_->text());
    }
    if (!remember_->isHidden()) {
        lines.append(remember_->text());
    }
    if (!pin_pad_->isHidden()) {
        lines.append(pin_pad_->text());
    }
    if (!result_->isHidden()) {
        lines.append(result_->text());
    }
    return lines;
}

}  // namespace quorvel
