#include "gui/signature_dialog.hpp"

#include "core/hex.hpp"
#include "core/text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"
#include "crypto/signer.hpp"
#include "gui/gui_support.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <array>

namespace quorvel {
namespace {

const char* const DIALOG_TITLE = "quorvel — Confirmar assinatura";

// Extensions a viewer opens as a document; anything else could be run as a program.
constexpr std::array<const char*, 16> DOCUMENT_EXTENSIONS = {
    "pdf", "txt", "xml", "json", "csv",  "png", "jpg",  "jpeg",
    "gif", "odt", "ods", "doc",  "docx", "xls", "xlsx", "rtf",
};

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
            .arg(qstr(clean_text(info.subject_cn)), qstr(info.valid_to.substr(0, 10)));
    } catch (const std::exception&) {
        return QStringLiteral("Certificado: (não foi possível ler o certificado)");
    }
}

}  // namespace

QString short_fingerprint(ByteView digest) {
    const std::string hex = to_hex(digest.first(std::min<std::size_t>(digest.size(), 8)));
    QString out;
    for (std::size_t i = 0; i < hex.size(); i += 4) {
        if (!out.isEmpty()) {
            out += QLatin1Char(' ');
        }
        out += qstr(std::string_view(hex).substr(i, 4));
    }
    return out;
}

QString preview_file_name(const std::string& display_name) {
    std::string name = clean_text(display_name);
    // Only the last part of anything that looks like a path.
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    std::string base = name;
    std::string extension = "bin";
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        const std::string found = ascii_lower(name.substr(dot + 1));
        base = name.substr(0, dot);
        for (const char* known : DOCUMENT_EXTENSIONS) {
            if (found == known) {
                extension = found;
            }
        }
    }
    // No hidden file, no character that a file system refuses, and a length every one allows.
    std::string safe;
    for (const char c : base) {
        safe += (c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
                    ? '_'
                    : c;
    }
    while (!safe.empty() && (safe.front() == '.' || safe.front() == ' ')) {
        safe.erase(0, 1);
    }
    safe = trim(utf8_head(safe, 80));
    if (safe.empty()) {
        safe = "documento";
    }
    return qstr(safe + "." + extension);
}

SignatureDialog::SignatureDialog(const ConfirmationRequest& request, QWidget* parent,
                                 SignatureDialogOptions options)
    : QDialog(parent),
      options_(std::move(options)),
      document_(request.document),
      display_name_(request.display_name) {
    setWindowTitle(QString::fromUtf8(DIALOG_TITLE));
    setModal(true);

    std::string shown_name = shorten_middle(clean_text(request.display_name), NAME_CHARS);
    if (shown_name.empty()) {
        shown_name = "documento";
    }
    message_ = plain_label(
        QStringLiteral("Uma aplicação solicitou a assinatura digital do documento:\n\n") +
            qstr(shown_name) + QStringLiteral("\n\nDeseja autorizar esta assinatura?"),
        this);

    // The origin is shown whole: a shortened one could pass for another site.
    const std::string origin = clean_text(request.origin);
    origin_ = plain_label(
        QStringLiteral("Solicitante: ") + (origin.empty() ? QStringLiteral("—") : qstr(origin)),
        this);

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

    certificate_ = plain_label(certificate_text(request.signer), this);

    notice_ = plain_label(QString(), this);
    notice_->hide();

    // No mnemonic on "Sim": a plain letter must never approve. Return reaches "Não", the
    // default button, even while "Sim" has the focus.
    view_ = new QPushButton(QStringLiteral("Visualizar documento"), this);
    view_->setAutoDefault(false);
    view_->setEnabled(document_ != nullptr);
    yes_ = new QPushButton(QStringLiteral("Sim"), this);
    yes_->setAutoDefault(false);
    no_ = new QPushButton(QStringLiteral("Não"), this);
    no_->setDefault(true);
    connect(view_, &QPushButton::clicked, this,
            [this] { guard_event_handler("view_document", [&] { open_preview(); }); });
    connect(yes_, &QPushButton::clicked, this, [this] {
        if (yes_->isEnabled()) {
            accept();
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
    column->addWidget(message_);
    column->addSpacing(8);
    column->addWidget(origin_);
    column->addWidget(size_);
    column->addLayout(fingerprint_row);
    column->addWidget(certificate_);
    column->addWidget(notice_);
    column->addSpacing(8);
    column->addLayout(buttons);

    arming_timer_ = new QTimer(this);
    arming_timer_->setSingleShot(true);
    connect(arming_timer_, &QTimer::timeout, this, &SignatureDialog::update_arming);
    // Until shown, nothing can be approved.
    disarm();
    no_->setFocus();

    // Closing the program with the dialog open still removes the copy.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { remove_preview(); });
}

SignatureDialog::~SignatureDialog() {
    remove_preview();
}

std::chrono::steady_clock::time_point SignatureDialog::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

void SignatureDialog::disarm() {
    yes_->setEnabled(false);
    armed_pending_ = false;
    arming_timer_->stop();
}

void SignatureDialog::arm_after_delay() {
    yes_->setEnabled(false);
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
        yes_->setEnabled(true);
        return;
    }
    arming_timer_->start(
        std::chrono::duration_cast<std::chrono::milliseconds>(armed_at_ - current) +
        std::chrono::milliseconds(1));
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
    return QDialog::event(event);
}

void SignatureDialog::close_answered() {
    closed_as_answered_ = true;
    disarm();
    if (isVisible()) {
        done(QDialog::Rejected);
    }
}

void SignatureDialog::done(int result) {
    // "Sim" counts only while it can be pressed: never for a request answered elsewhere.
    if (result == QDialog::Accepted && (closed_as_answered_ || !yes_->isEnabled())) {
        return;
    }
    disarm();
    remove_preview();
    QDialog::done(result);
}

QString SignatureDialog::text() const {
    QStringList lines{message_->text(), origin_->text(), size_->text(), fingerprint_->text(),
                      certificate_->text()};
    if (!notice_->text().isEmpty()) {
        lines.append(notice_->text());
    }
    return lines.join(QLatin1Char('\n'));
}

void SignatureDialog::open_preview() {
    if (!document_) {
        return;
    }
    remove_preview();
    // QTemporaryDir makes the folder readable by its owner only (0700).
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                               QStringLiteral("/quorvel-visualizar-XXXXXX"));
    if (!dir->isValid()) {
        notice_->setText(QStringLiteral("Não foi possível abrir o documento."));
        notice_->show();
        return;
    }
    const QString path = dir->filePath(preview_file_name(display_name_));
    QFile file(path);
    bool written = file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                             QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                   file.write(reinterpret_cast<const char*>(document_->data()),
                              static_cast<qint64>(document_->size())) ==
                       static_cast<qint64>(document_->size());
    file.close();
    written = written && file.error() == QFileDevice::NoError;
    preview_dir_ = std::move(dir);
    if (!written) {
        remove_preview();
        notice_->setText(QStringLiteral("Não foi possível abrir o documento."));
        notice_->show();
        return;
    }
    preview_path_ = path;
    const QUrl url = QUrl::fromLocalFile(path);
    const bool opened = options_.open_url ? options_.open_url(url) : QDesktopServices::openUrl(url);
    if (opened) {
        notice_->clear();
        notice_->hide();
    } else {
        notice_->setText(QStringLiteral("Nenhum programa abriu o documento."));
        notice_->show();
    }
}

void SignatureDialog::remove_preview() {
    if (preview_dir_) {
        preview_dir_->remove();
        preview_dir_.reset();
    }
    preview_path_.clear();
}

}  // namespace quorvel
