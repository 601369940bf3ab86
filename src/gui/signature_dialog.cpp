#include "gui/signature_dialog.hpp"

#include "core/hex.hpp"
#include "core/signature_format.hpp"
#include "core/text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"
#include "crypto/signer.hpp"
#include "gui/certificate_chooser.hpp"
#include "gui/certificate_text.hpp"
#include "gui/gui_support.hpp"
#include "gui/preview_folder.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvel {
namespace {

const char* const DIALOG_TITLE = "quorvel — Confirmar assinatura";
const char* const LISTING_TITLE = "quorvel — Permitir acesso aos certificados";

// Bounds the tooltip of a name a page made huge.
constexpr std::size_t TOOLTIP_CHARS = 1000;

QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QString certificate_text(const std::shared_ptr<Signer>& signer) {
    if (!signer || !signer->certificate()) {
        return QStringLiteral("Certificado: —");
    }
    try {
        const CertificateInfo info = describe_certificate(signer->certificate());
        return QStringLiteral("Certificado: %1 — válido até %2")
            .arg(certificate_holder(info), certificate_valid_until(info));
    } catch (const std::exception&) {
        return QStringLiteral("Certificado: (não foi possível ler o certificado)");
    }
}

bool is_user_input(QEvent::Type type) {
    switch (type) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::Close:
            return true;
        default:
            return false;
    }
}

bool focus_moved_by_key(const QEvent* event) {
    const Qt::FocusReason reason = static_cast<const QFocusEvent*>(event)->reason();
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
           reason == Qt::ShortcutFocusReason;
}

}  // namespace

SignatureDialog::SignatureDialog(const ConfirmationRequest& request, QWidget* parent,
                                 SignatureDialogOptions options)
    : QDialog(parent),
      options_(std::move(options)),
      kind_(request.kind),
      document_(request.document),
      display_name_(request.display_name) {
    setWindowTitle(QString::fromUtf8(DIALOG_TITLE));
    // Appearing must not take the keyboard from the window the person is typing in: the dialog
    // comes to the front and asks for attention, and keys reach it once it is activated. Qt
    // activates every modal window it shows on X11, so the dialog is not modal; it keeps the
    // agent's other windows from input itself (see eventFilter).
    setAttribute(Qt::WA_ShowWithoutActivating);

    // The origin is shown whole and first: a shortened one could pass for another site.
    const std::string origin = clean_text(request.origin);
    origin_ = plain_label(
        QStringLiteral("Solicitante: ") + (origin.empty() ? QStringLiteral("—") : qstr(origin)),
        this);

    message_ = plain_label(
        QStringLiteral("Uma aplicação solicitou a assinatura digital do documento:"), this);
    const std::string cleaned_name = clean_text(request.display_name);
    std::string shown_name = shorten_middle(cleaned_name, NAME_CHARS);
    if (shown_name.empty()) {
        shown_name = "documento";
    }
    name_ = new NameField(qstr(shown_name), this);
    name_->setToolTip(cleaned_name.empty() ? qstr(shown_name)
                                           : qstr(shorten_middle(cleaned_name, TOOLTIP_CHARS)));

    size_ = plain_label(
        QStringLiteral("Tamanho: ") +
            (document_ ? qstr(format_size_pt_br(document_->size())) : QStringLiteral("—")),
        this);

    Bytes digest = request.digest;
    if (digest.empty() && document_) {
        digest = sha256(*document_);
    }
    full_fingerprint_ = qstr(to_hex(digest));
    fingerprint_ =
        plain_label(QStringLiteral("SHA-256: ") +
                        (digest.empty() ? QStringLiteral("—") : short_fingerprint(digest)),
                    this);
    fingerprint_->setWordWrap(false);
    fingerprint_->setToolTip(full_fingerprint_);
    copy_ = new QPushButton(QStringLiteral("Copiar"), this);
    copy_->setAutoDefault(false);
    copy_->setToolTip(QStringLiteral("Copia o SHA-256 completo"));
    copy_->setEnabled(!digest.empty());
    connect(copy_, &QPushButton::clicked, this, [this] {
        guard_event_handler("copy_fingerprint",
                            [&] { QApplication::clipboard()->setText(full_fingerprint_); });
    });

    // What the signature produces. A PDF signed in place also says what it will carry: the reason
    // and location are words signed in the person's name, so they are shown whole and wrapped.
    const bool pdf = request.format == SignatureFormat::pades;
    format_ = plain_label(QStringLiteral("Formato: ") + qstr(format_label(request.format)), this);
    pages_ = plain_label(
        QStringLiteral("Páginas: ") +
            (request.page_count > 0 ? QString::number(request.page_count) : QStringLiteral("—")),
        this);
    reason_text_ = qstr(clean_text(request.reason));
    reason_ = plain_label(QStringLiteral("Motivo: ") + breakable_text(reason_text_), this);
    location_text_ = qstr(clean_text(request.location));
    location_ = plain_label(QStringLiteral("Local: ") + breakable_text(location_text_), this);
    visibility_ =
        plain_label(request.visible_mark ? QStringLiteral("Assinatura visível no documento")
                                         : QStringLiteral("Assinatura invisível"),
                    this);
    pages_->setHidden(!pdf);
    reason_->setHidden(reason_text_.isEmpty());
    location_->setHidden(location_text_.isEmpty());
    visibility_->setHidden(!pdf);

    certificate_ = plain_label(certificate_text(request.signer), this);
    // A person with one certificate, open and configured, sees the dialog as it always was
    // unless a page named the certificate:
    // there is nothing to choose and nothing to type, and no new control joins the keyboard's
    // order of the buttons.
    const bool only_the_open_default = request.choices.size() == 1 &&
                                       request.choices.front().is_default &&
                                       request.choices.front().access == CertificateAccess::open &&
                                       request.signer && !request.certificate_fixed;
    if (request.catalog && kind_ == ConfirmationKind::signature && !only_the_open_default) {
        chooser_ = new CertificateChooser(request, this);
        certificate_->hide();
    }

    notice_ = plain_label(QString(), this);
    notice_->hide();
    if (document_) {
        preview_plan_ = plan_preview(display_name_, *document_);
        if (!preview_plan_.viewable) {
            show_notice(
                QStringLiteral("Este tipo de arquivo não pode ser visualizado com segurança."));
        }
    }

    question_ = plain_label(QStringLiteral("Deseja autorizar esta assinatura?"), this);

    // No mnemonic on "Sim" nor on "Visualizar documento": a plain letter must never approve or
    // open anything. Return reaches "Não", the default button, even while "Sim" has the focus.
    view_ = new QPushButton(QStringLiteral("Visualizar documento"), this);
    view_->setAutoDefault(false);
    yes_ = new QPushButton(QStringLiteral("Sim"), this);
    yes_->setAutoDefault(false);
    no_ = new QPushButton(QStringLiteral("Não"), this);
    no_->setDefault(true);
    connect(view_, &QPushButton::pressed, this, [this] { on_pressed(view_); });
    connect(yes_, &QPushButton::pressed, this, [this] { on_pressed(yes_); });
    connect(view_, &QPushButton::clicked, this, [this] {
        if (take_counted_press(view_)) {
            guard_event_handler("view_document", [&] { open_preview(); });
        }
    });
    connect(yes_, &QPushButton::clicked, this, [this] {
        if (take_counted_press(yes_)) {
            guard_event_handler("approve_signature", [this] { approve(); });
        }
    });
    connect(no_, &QPushButton::clicked, this, &QDialog::reject);

    auto* fingerprint_row = new QHBoxLayout();
    fingerprint_row->addWidget(fingerprint_);
    fingerprint_row->addWidget(copy_);
    fingerprint_row->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addWidget(view_);
    buttons->addStretch(1);
    buttons->addWidget(yes_);
    buttons->addWidget(no_);

    auto* column = new QVBoxLayout(this);
    column->addWidget(origin_);
    column->addSpacing(8);
    column->addWidget(message_);
    column->addWidget(name_);
    column->addSpacing(8);
    column->addWidget(size_);
    column->addLayout(fingerprint_row);
    column->addWidget(format_);
    column->addWidget(pages_);
    column->addWidget(reason_);
    column->addWidget(location_);
    column->addWidget(visibility_);
    column->addWidget(certificate_);
    if (chooser_ != nullptr) {
        column->addWidget(chooser_);
    }
    column->addWidget(notice_);
    column->addSpacing(8);
    column->addWidget(question_);
    column->addLayout(buttons);

    if (kind_ == ConfirmationKind::certificate_listing) {
        build_listing_question(origin);
    }

    arming_timer_ = new QTimer(this);
    arming_timer_->setSingleShot(true);
    connect(arming_timer_, &QTimer::timeout, this, &SignatureDialog::update_arming);
    // Until shown, nothing can be approved.
    disarm();
    no_->setFocus();

    // Every key pressed anywhere in the dialog, whichever child has the focus, and the input
    // meant for the agent's other windows.
    qApp->installEventFilter(this);

    // Closing the program with the dialog open still removes the copy.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { remove_preview(); });
}

SignatureDialog::~SignatureDialog() {
    remove_preview();
}

std::chrono::steady_clock::time_point SignatureDialog::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void SignatureDialog::set_buttons_enabled(bool enabled) {
    yes_->setEnabled(enabled);
    view_->setEnabled(enabled && document_ != nullptr && preview_plan_.viewable);
}

void SignatureDialog::disarm() {
    set_buttons_enabled(false);
    armed_pending_ = false;
    arming_timer_->stop();
    key_down_ = 0;
    key_found_armed_ = false;
    counted_press_ = nullptr;
}

void SignatureDialog::arm_after_delay() {
    set_buttons_enabled(false);
    armed_pending_ = true;
    armed_at_ = now() + ARMING_DELAY;
    arming_timer_->start(ARMING_DELAY);
}

void SignatureDialog::restart_delay() {
    // The buttons keep their state: disabling the one that has the focus would move the focus
    // on, and Tab could then never reach "Sim". They only stop counting for a while.
    if (!armed_pending_ && !yes_->isEnabled()) {
        return;  // not shown or not active: its own arming comes when it is
    }
    counted_press_ = nullptr;
    armed_pending_ = true;
    armed_at_ = now() + ARMING_DELAY;
    arming_timer_->start(ARMING_DELAY);
}

void SignatureDialog::update_arming() {
    if (!armed_pending_ || closed_as_answered_) {
        return;
    }
    const auto current = now();
    if (current >= armed_at_) {
        armed_pending_ = false;
        set_buttons_enabled(true);
        return;
    }
    arming_timer_->start(
        std::chrono::duration_cast<std::chrono::milliseconds>(armed_at_ - current) +
        std::chrono::milliseconds(1));
}

bool SignatureDialog::armed() const {
    return yes_->isEnabled() && !closed_as_answered_ && now() >= armed_at_;
}

void SignatureDialog::note_key(const QKeyEvent& key) {
    if (key.isAutoRepeat()) {
        key_found_armed_ = false;
        restart_delay();
        return;
    }
    if (key.key() == key_down_) {
        return;  // the same press reaching another widget or arriving as its key press
    }
    key_down_ = key.key();
    // The space bar that presses "Sim" counts when the press found the dialog armed, although
    // the press itself restarts the delay.
    key_found_armed_ = armed();
    restart_delay();
}

void SignatureDialog::on_pressed(QPushButton* button) {
    counted_press_ = (armed() || key_found_armed_) ? button : nullptr;
}

bool SignatureDialog::take_counted_press(QPushButton* button) {
    const bool counted = counted_press_ == button && button->isEnabled() && !closed_as_answered_;
    counted_press_ = nullptr;
    return counted;
}

void SignatureDialog::setVisible(bool visible) {
    if (visible) {
        // exec() asks for a modal window; see the constructor for why it is not one.
        setAttribute(Qt::WA_ShowModal, false);
        setWindowModality(Qt::NonModal);
    }
    QDialog::setVisible(visible);
    // The first size can fall a pixel short of what the wrapped lines need at the width the
    // dialog took; words signed in the person's name must not lose even their last row.
    if (visible && layout() != nullptr && layout()->hasHeightForWidth()) {
        const int needed = layout()->totalHeightForWidth(width());
        if (height() < needed) {
            resize(width(), needed);
        }
    }
}

bool SignatureDialog::blocks_input_to(const QWidget& widget) const {
    const QWidget* window = widget.window();
    // Menus opened from the dialog (a label's "Copiar") must still close.
    return isVisible() && window != this && window->windowType() != Qt::Popup &&
           window->windowType() != Qt::ToolTip;
}

bool SignatureDialog::eventFilter(QObject* watched, QEvent* event) {
    const auto* widget = qobject_cast<const QWidget*>(watched);
    if (widget == nullptr || (widget != this && !isAncestorOf(widget))) {
        // Only what the window system brings: the agent's own code may still close a window.
        if (widget != nullptr && event->spontaneous() && is_user_input(event->type()) &&
            blocks_input_to(*widget)) {
            return true;
        }
        return QDialog::eventFilter(watched, event);
    }
    switch (event->type()) {
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress: {
            const auto* key = static_cast<QKeyEvent*>(event);
            note_key(*key);
            // Return in the password or PIN field checks the secret; it never answers the
            // dialog (elsewhere it reaches "Não", the default button).
            if (chooser_ != nullptr && watched == chooser_->secret_field() &&
                (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
                if (event->type() == QEvent::KeyPress && !key->isAutoRepeat()) {
                    guard_event_handler("unlock_certificate", [this] { chooser_->unlock(); });
                }
                event->accept();
                return true;
            }
            break;
        }
        case QEvent::KeyRelease: {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (!key->isAutoRepeat() && key->key() == key_down_) {
                key_down_ = 0;
                key_found_armed_ = false;
            }
            break;
        }
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // A mouse press does not restart the delay, and it is not a key press.
            key_found_armed_ = false;
            break;
        case QEvent::FocusIn:
            if (focus_moved_by_key(event)) {
                restart_delay();
            }
            break;
        default:
            break;
    }
    return QDialog::eventFilter(watched, event);
}

bool SignatureDialog::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::Show:
            arm_after_delay();
            no_->setFocus();
            break;
        case QEvent::WindowActivate:
            // Back from another window: whatever was being typed there must not land on "Sim".
            arm_after_delay();
            break;
        case QEvent::WindowDeactivate:
        case QEvent::Hide:
            disarm();
            break;
        default:
            break;
    }
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::Show) {
        raise();
        QApplication::alert(this);
    }
    return handled;
}

void SignatureDialog::build_listing_question(const std::string& origin) {
    setWindowTitle(QString::fromUtf8(LISTING_TITLE));
    // Only the question: there is no document, and the origin is named in it whole.
    for (QWidget* part : std::initializer_list<QWidget*>{
             origin_, message_, name_, size_, fingerprint_, copy_, format_, pages_, reason_,
             location_, visibility_, certificate_, notice_, view_}) {
        part->hide();
    }
    question_->setText(QStringLiteral("Permitir que %1 veja os seus certificados (nome, CPF/CNPJ)?")
                           .arg(origin.empty() ? QStringLiteral("—") : qstr(origin)));
}

void SignatureDialog::approve() {
    const auto accept_now = [this] {
        approving_ = true;
        accept();
        approving_ = false;
    };
    if (chooser_ == nullptr) {
        accept_now();
        return;
    }
    if (chooser_->unlocking() || chooser_->selected_id().empty()) {
        return;
    }
    // The certificate is opened first; "Sim" is the answer only once it is, and a wrong secret
    // leaves the dialog open with the reason.
    chooser_->unlock([this, accept_now](bool opened) {
        if (opened && !closed_as_answered_ && isVisible()) {
            accept_now();
        }
    });
}

std::string SignatureDialog::chosen_certificate() const {
    return chooser_ != nullptr && result() == QDialog::Accepted ? chooser_->selected_id()
                                                                : std::string();
}

void SignatureDialog::close_answered() {
    closed_as_answered_ = true;
    disarm();
    if (isVisible()) {
        done(QDialog::Rejected);
    }
}

void SignatureDialog::done(int result) {
    // "Sim" counts only when pressed while armed: never for a request answered elsewhere.
    if (result == QDialog::Accepted && (closed_as_answered_ || !approving_)) {
        return;
    }
    disarm();
    remove_preview();
    QDialog::done(result);
}

QString SignatureDialog::text() const {
    if (kind_ == ConfirmationKind::certificate_listing) {
        return question_->text();
    }
    QStringList lines{origin_->text(), message_->text(),     name_->full_text(),
                      size_->text(),   fingerprint_->text(), format_->text()};
    if (!pages_->isHidden()) {
        lines.append(pages_->text());
    }
    if (!reason_text_.isEmpty()) {
        lines.append(QStringLiteral("Motivo: ") + reason_text_);
    }
    if (!location_text_.isEmpty()) {
        lines.append(QStringLiteral("Local: ") + location_text_);
    }
    if (!visibility_->isHidden()) {
        lines.append(visibility_->text());
    }
    if (chooser_ != nullptr) {
        lines.append(chooser_->text_lines());
    } else {
        lines.append(certificate_->text());
    }
    if (!notice_->text().isEmpty()) {
        lines.append(notice_->text());
    }
    lines.append(question_->text());
    return lines.join(QLatin1Char('\n'));
}

void SignatureDialog::show_notice(const QString& text) {
    notice_->setText(text);
    notice_->setVisible(!text.isEmpty());
}

void SignatureDialog::open_preview() {
    // A type the content check refused is never handed to the desktop.
    if (!document_ || !preview_plan_.viewable) {
        return;
    }
    remove_preview();
    auto folder = std::make_unique<PreviewFolder>(preview_base_folder());
    if (!folder->valid()) {
        show_notice(QStringLiteral("Não foi possível abrir o documento."));
        return;
    }
    const QString path =
        QString::fromStdString(folder->path()) + QLatin1Char('/') + preview_plan_.file_name;
    preview_folder_ = std::move(folder);
    QFile file(path);
    bool written = file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                             QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                   file.write(reinterpret_cast<const char*>(document_->data()),
                              static_cast<qint64>(document_->size())) ==
                       static_cast<qint64>(document_->size());
    file.close();
    written = written && file.error() == QFileDevice::NoError;
    if (!written) {
        remove_preview();
        show_notice(QStringLiteral("Não foi possível abrir o documento."));
        return;
    }
    preview_path_ = path;
    const QUrl url = QUrl::fromLocalFile(path);
    const bool opened = options_.open_url ? options_.open_url(url) : QDesktopServices::openUrl(url);
    show_notice(opened ? QString() : QStringLiteral("Nenhum programa abriu o documento."));
}

void SignatureDialog::remove_preview() {
    preview_folder_.reset();
    preview_path_.clear();
}

}  // namespace quorvel
