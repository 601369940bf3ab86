/*
 * Builds a form that signs one local file, either as a .p7s in a chosen folder or, for a PDF, as a
 * signed copy beside the original. Edits to the file field decide whether a format can be chosen,
 * and a one-second timer keeps the certificate list in step with the agent's set. A click takes
 * one of two paths: the agent's active signer when there is no set, or the certificate picked in
 * the list, opened first if it needs it. Both hand the work to a pool thread through one watcher,
 * whose finished signal leads to the result message on the GUI thread. The signing_ flag spans
 * that round trip, so one signature runs at a time and the watcher's future is not replaced
 * midway.
 */
#include "gui/tab_sign_file.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "crypto/signer.hpp"
#include "gui/certificate_chooser.hpp"
#include "gui/certificate_text.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "gui/scrollable.hpp"
#include "pdf/pdf_inspection.hpp"
#include "signing/pdf_signing.hpp"
#include "state/agent_state.hpp"

#include <QComboBox>
#include <QException>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace quorvel {

namespace {

const char* const LOGGER = "quorvel.gui.tab_sign_file";

const char* const CADES_TITLE = " Assinatura CAdES (attached) ";
const char* const PADES_TITLE = " Assinatura PAdES (PDF assinado) ";

QLabel* grey_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    set_text_tone(label, TextTone::muted);
    return label;
}

// A PDF by its name, or by its first bytes when the text names a regular file.
bool names_a_pdf(const std::string& path) {
    // The suffix alone decides, even for a path that does not exist yet, so the format choice can
    // appear while a name is still being typed. "Contrato.PDF" returns true here without touching
    // the disk.
    const QString file_path = qstr(path);
    if (file_path.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive)) {
        return true;
    }
    // This runs on each change of the text, so half-typed paths and folder names are common; they
    // end here, before an attempt to open them.
    if (file_path.isEmpty() || !QFileInfo(file_path).isFile()) {
        return false;
    }
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // A file shorter than 1024 bytes just gives a shorter array, and an empty one gives an empty
    // view. The view points into `head`, which must therefore live until the check returns.
    const QByteArray head = file.read(1024);
    return has_pdf_header(ByteView(reinterpret_cast<const std::uint8_t*>(head.constData()),
                                   static_cast<std::size_t>(head.size())));
}

// One file signed in the format chosen; runs on the worker thread.
FileSigningOutcome sign_in_format(SignatureFormat format, const std::string& source,
                                  const std::string& folder, const std::shared_ptr<Signer>& signer,
                                  Stats& stats, SignatureHistory* history) {
    // The PAdES branch drops `folder`: its result goes beside `source`. That is why an empty
    // folder is acceptable for this format and not for the other.
    if (format == SignatureFormat::pades) {
        return sign_pdf_file_beside(source, PdfSignatureOptions{}, signer, stats, history);
    }
    return sign_file_into_folder(source, folder, signer, stats, history);
}

}  // namespace

SignFileTab::SignFileTab(QWidget* parent, AgentState& cfg, Dialogs& dialogs)
    : QWidget(parent), cfg_(cfg), dialogs_(dialogs) {
    QVBoxLayout* content = make_scrolling_content(this);

    // Created without a parent; the layout's addWidget near the end of the constructor gives it an
    // owner. The widgets inside it have `frame` as parent and are deleted with it.
    auto* frame = new QGroupBox(QString::fromUtf8(CADES_TITLE));
    frame_ = frame;
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(0, 1);
    int row = 0;
    // Stacks items downwards, with the gaps made of spacer items that take grid rows of their own,
    // since the grid's own spacing is 0. With 0 above and 4 below, a caption uses two rows:
    // itself, then a 4-pixel spacer. `row` is captured by reference, so the order of the calls is
    // the order on screen.
    auto add_row = [&](auto* item, Qt::Alignment align, int space_above, int space_below) {
        if (space_above > 0) {
            grid->addItem(new QSpacerItem(0, space_above), row++, 0, 1, 2);
        }
        // Must be `if constexpr`: addLayout and addWidget take different pointer types, so each
        // instantiation may compile just the branch that fits its item. `align` has no effect for
        // a layout.
        if constexpr (std::is_base_of_v<QLayout, std::remove_pointer_t<decltype(item)>>) {
            grid->addLayout(item, row++, 0, 1, 2);
        } else {
            grid->addWidget(item, row++, 0, 1, 2, align);
        }
        if (space_below > 0) {
            grid->addItem(new QSpacerItem(0, space_below), row++, 0, 1, 2);
        }
    };

    // Shown only when the user holds a set of certificates.
    certificate_caption_ = new QLabel(QStringLiteral("Certificado:"), frame);
    add_row(certificate_caption_, Qt::AlignLeft, 0, 4);
    certificate_list_ = new QComboBox(frame);
    // With this policy the width follows the 30 characters set below instead of the longest entry,
    // so a long certificate summary does not stretch the form.
    certificate_list_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    certificate_list_->setMinimumContentsLength(30);
    add_row(certificate_list_, {}, 0, 12);
    certificate_caption_->hide();
    certificate_list_->hide();

    add_row(new QLabel(QStringLiteral("Arquivo a assinar:"), frame), Qt::AlignLeft, 0, 4);
    auto* file_strip = new QHBoxLayout();
    file_strip->setSpacing(6);
    file_field_ = new QLineEdit(frame);
    file_strip->addWidget(file_field_, 1);
    browse_file_ = new QPushButton(QStringLiteral("Procurar…"), frame);
    file_strip->addWidget(browse_file_);
    add_row(file_strip, {}, 0, 12);

    // Shown only for a PDF.
    format_caption_ = new QLabel(QStringLiteral("Formato:"), frame);
    add_row(format_caption_, Qt::AlignLeft, 0, 4);
    format_list_ = new QComboBox(frame);
    // The enum value travels as item data and chosen_format() casts it back, so the order of the
    // rows can change freely. The signal is connected further down, after the items exist, so
    // filling the list calls no handler.
    for (const SignatureFormat format : {SignatureFormat::cades, SignatureFormat::pades}) {
        format_list_->addItem(qstr(format_label(format)), static_cast<int>(format));
    }
    add_row(format_list_, Qt::AlignLeft, 0, 12);
    format_caption_->hide();
    format_list_->hide();

    add_row(new QLabel(QStringLiteral("Pasta de destino (.p7s):"), frame), Qt::AlignLeft, 0, 4);
    auto* folder_strip = new QHBoxLayout();
    folder_strip->setSpacing(6);
    folder_field_ = new QLineEdit(frame);
    folder_strip->addWidget(folder_field_, 1);
    browse_folder_ = new QPushButton(QStringLiteral("Pasta…"), frame);
    folder_strip->addWidget(browse_folder_);
    add_row(folder_strip, {}, 0, 12);

    add_row(grey_label(
                QStringLiteral("Política: AD_RB (assinatura com referência básica — ICP-Brasil)."),
                frame),
            Qt::AlignLeft, 0, 8);
    p7s_note_ = grey_label(
        QStringLiteral("O arquivo .p7s contém o documento original embutido (assinatura attached) "
                       "além da assinatura e certificados. Nome: original + sufixo .p7s (ex.: "
                       "documento.pdf → documento.pdf.p7s)."),
        frame);
    pades_note_ = grey_label(
        QStringLiteral("O PDF assinado é gravado na pasta do original, que não é alterado. Nome: "
                       "original + sufixo -assinado (ex.: contrato.pdf → contrato-assinado.pdf); "
                       "um arquivo que já exista não é substituído."),
        frame);
    for (QLabel* note : {p7s_note_, pades_note_}) {
        note->setWordWrap(true);
        note->setMaximumWidth(460);
        // No alignment: an aligned label would keep its narrow natural width and lose the lines
        // that wrapping adds; spanning the row lets the layout give it the height for its real
        // width.
        add_row(note, Qt::Alignment(), 0, 8);
    }
    // Together with the CAdES title and the hidden format row, this matches file_is_pdf_ starting
    // as false. No handler runs at construction to set it up, so the initial states must agree
    // here.
    pades_note_->hide();

    sign_button_ = new QPushButton(QStringLiteral("Assinar e guardar"), frame);
    add_row(sign_button_, Qt::AlignRight, 8, 0);

    content->addWidget(frame);
    content->addSpacing(10);

    connect(browse_file_, &QPushButton::clicked, this,
            [this] { guard_event_handler("browse_file", [this] { browse_file(); }); });
    connect(browse_folder_, &QPushButton::clicked, this,
            [this] { guard_event_handler("browse_out_dir", [this] { browse_out_dir(); }); });
    connect(sign_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("sign_and_save", [this] { sign_and_save(); }); });
    // textChanged also fires for setText, unlike textEdited, so a path chosen in browse_file()
    // updates the format choice just as typing does.
    connect(file_field_, &QLineEdit::textChanged, this, [this] {
        guard_event_handler("update_format_choice", [this] { update_format_choice(); });
    });
    connect(format_list_, &QComboBox::currentIndexChanged, this, [this] {
        guard_event_handler("show_chosen_format", [this] { show_chosen_format(); });
    });
    // One watcher serves each signature in turn. Its signal is connected before a future is set,
    // so a very short job cannot finish unnoticed, and the slot runs on this object's thread,
    // where widgets may be touched.
    watcher_ = new QFutureWatcher<SignFileResult>(this);
    connect(watcher_, &QFutureWatcher<SignFileResult>::finished, this,
            [this] { guard_event_handler("sign_and_save", [this] { show_outcome(); }); });

    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this] {
        guard_event_handler("refresh_certificates", [this] { refresh_certificates(); });
    });
    poll->start(1000);
    // Fills the list at once; otherwise it would stay hidden until the first tick, a second later.
    refresh_certificates();
}

void SignFileTab::refresh_certificates() {
    const auto catalog = cfg_.certificate_catalog();
    // Two things count as a change: another catalog object, or the same object with a new
    // generation. If the generation goes from 4 to 5 the list is rebuilt; while it stays at 4, or
    // while there is no catalog before or after, the tick ends here and an open drop-down is left
    // alone.
    if (catalog == catalog_ && (!catalog_ || catalog_->generation() == generation_)) {
        return;
    }
    catalog_ = catalog;
    certificate_caption_->setVisible(catalog_ != nullptr);
    certificate_list_->setVisible(catalog_ != nullptr);
    // Read before the list and listed_ids_ are cleared, as both still describe the old rows. The
    // id is kept rather than the row number, because rows shift when entries come and go.
    const std::string keep = chosen_certificate();
    const QSignalBlocker quiet(certificate_list_);
    certificate_list_->clear();
    listed_ids_.clear();
    if (!catalog_) {
        return;
    }
    // Stored before the entries are read, so a change that arrives in between still differs from
    // the stored number at the next tick.
    generation_ = catalog_->generation();
    int chosen = -1;
    for (const CertificateEntry& entry : catalog_->entries()) {
        // Only what can sign now is offered: not an expired certificate, nor a changed file.
        if (entry.info.is_expired || entry.access == CertificateAccess::changed) {
            continue;
        }
        certificate_list_->addItem(entry_summary(entry));
        // listed_ids_ runs parallel to the combo box: entry n of one is row n of the other.
        // Skipped certificates must be left out of both, or the row chosen on screen would map to
        // another certificate's id.
        listed_ids_.push_back(entry.id);
        const int row = static_cast<int>(listed_ids_.size()) - 1;
        // The previous choice wins over the default, and the default counts only when there was no
        // choice. With A expired, B, and C the default, the rows are B = 0 and C = 1: a first fill
        // selects row 1, while a refill with B kept selects row 0.
        if (entry.id == keep || (keep.empty() && entry.is_default && chosen < 0)) {
            chosen = row;
        }
    }
    // Falls back to the first row when nothing matched. On an empty list Qt leaves the index at
    // -1, which chosen_certificate() turns into an empty id.
    certificate_list_->setCurrentIndex(chosen >= 0 ? chosen : 0);
}

SignatureFormat SignFileTab::chosen_format() const {
    // The hidden format list keeps its last selection, possibly PAdES, so its value may count only
    // while the file is a PDF.
    if (!file_is_pdf_) {
        return SignatureFormat::cades;
    }
    return static_cast<SignatureFormat>(format_list_->currentData().toInt());
}

void SignFileTab::update_format_choice() {
    const bool pdf = names_a_pdf(trim(ustr(file_field_->text())));
    // The preselection happens on the change to a PDF, not on each keystroke. Going straight from
    // a.pdf to b.pdf keeps a CAdES choice the user made; passing through notes.txt brings PAdES
    // back.
    if (pdf != file_is_pdf_) {
        // Set before the index changes: setCurrentIndex can call show_chosen_format() at once
        // through the signal, and that reads this flag by way of chosen_format().
        file_is_pdf_ = pdf;
        // Each PDF named after another kind of file starts with its signature in place.
        if (pdf) {
            format_list_->setCurrentIndex(
                format_list_->findData(static_cast<int>(SignatureFormat::pades)));
        }
    }
    format_caption_->setVisible(pdf);
    format_list_->setVisible(pdf);
    // Called explicitly because the signal is not enough: no index change occurs when the file
    // stops being a PDF, or when PAdES was already selected.
    show_chosen_format();
}

void SignFileTab::show_chosen_format() {
    // A PDF signed in place is written beside its original; the folder, captioned as the .p7s's,
    // stays as it is for a later .p7s.
    const bool pades = chosen_format() == SignatureFormat::pades;
    frame_->setTitle(QString::fromUtf8(pades ? PADES_TITLE : CADES_TITLE));
    p7s_note_->setVisible(!pades);
    pades_note_->setVisible(pades);
}

std::string SignFileTab::chosen_certificate() const {
    const int row = certificate_list_->currentIndex();
    // Covers no catalog, an empty list (index -1) and a row without an id; callers see an empty
    // string for each.
    if (!catalog_ || row < 0 || static_cast<std::size_t>(row) >= listed_ids_.size()) {
        return {};
    }
    return listed_ids_[static_cast<std::size_t>(row)];
}

// The window, and the tab with it, may be destroyed while a chooser is open (quit); the fields
// are touched only if the tab is still there.
void SignFileTab::browse_file() {
    const QPointer<SignFileTab> alive(this);
    const auto path = dialogs_.open_file(window(), QStringLiteral("Arquivo a assinar"), QString());
    // A cancelled chooser returns no path, and the field then keeps its text.
    if (alive && path) {
        file_field_->setText(*path);
    }
}

void SignFileTab::browse_out_dir() {
    const QPointer<SignFileTab> alive(this);
    const auto path = dialogs_.choose_folder(window(), QStringLiteral("Pasta de destino"));
    if (alive && path) {
        folder_field_->setText(*path);
    }
}

void SignFileTab::sign_and_save() {
    // Read and written on the GUI thread alone, so a plain bool is enough. It also stops direct
    // calls, which the disabled button does not.
    if (signing_) {
        return;
    }
    std::string source = trim(ustr(file_field_->text()));
    std::string folder = trim(ustr(folder_field_->text()));
    const SignatureFormat format = chosen_format();
    Stats& stats = cfg_.stats;
    if (catalog_) {
        // This path makes its own checks before asking for a secret. The path below makes none: an
        // empty file or folder comes back as a status and show_outcome() words the message.
        sign_with_chosen(std::move(source), std::move(folder), format);
        return;
    }
    // The signer of the moment of the click signs, even if another is loaded meanwhile.
    std::shared_ptr<Signer> signer = cfg_.active_signer();
    signing_ = true;
    sign_button_->setEnabled(false);
    // Reading a large file, decrypting an A1 file or waiting for a token takes seconds: the
    // window keeps answering meanwhile. The work does not touch the tab; the agent's state
    // outlives the application object, whose destruction waits for the global thread pool.
    watcher_->setFuture(
        QtConcurrent::run([signer = std::move(signer), source = std::move(source),
                           folder = std::move(folder), format, &stats, history = cfg_.history()] {
            return SignFileResult{
                sign_in_format(format, source, folder, signer, stats, history.get()), {}};
        }));
}

void SignFileTab::sign_with_chosen(std::string source, std::string folder, SignatureFormat format) {
    // Checked before any password is asked for; a PDF signed in place needs no folder.
    if (source.empty() || (folder.empty() && format != SignatureFormat::pades)) {
        dialogs_.warning(window(), QStringLiteral("Validação"),
                         source.empty() ? QStringLiteral("Indique o arquivo a assinar.")
                                        : QStringLiteral("Indique a pasta de destino."));
        return;
    }
    const std::string id = chosen_certificate();
    // The catalog may have dropped the certificate since the last tick of the timer, so the id is
    // looked up again here; the refresh below then brings the list up to date.
    const std::optional<CertificateEntry> entry = id.empty() ? std::nullopt : catalog_->find(id);
    if (!entry) {
        dialogs_.error(window(), QStringLiteral("Certificado não disponível"),
                       QStringLiteral("Escolha um certificado válido na lista."));
        refresh_certificates();
        return;
    }
    SharedSecret secret;
    bool remember = false;
    // Decides whether the job calls unlock(). A reader with its own keypad needs the call but no
    // secret from this window, so `secret` stays empty; a password or PIN entry turns it on once
    // the user has answered. For the remaining access kinds the job goes straight to signer_for().
    bool unlock = entry->access == CertificateAccess::pin_pad;
    if (entry->access == CertificateAccess::needs_password ||
        entry->access == CertificateAccess::needs_pin) {
        const QPointer<SignFileTab> alive(this);
        auto answer = dialogs_.get_certificate_secret(
            window(),
            entry->access == CertificateAccess::needs_pin ? QStringLiteral("PIN do token")
                                                          : QStringLiteral("Senha do arquivo"),
            entry_holder_and_tax_id(*entry) + QLatin1Char('\n') + secret_caption(entry->access));
        // `alive` is tested first, since the tab may have been destroyed while the dialog was
        // open. Cancelling also returns here, before signing_ is set, so the button needs no
        // restoring.
        if (!alive || !answer) {
            return;
        }
        secret = std::move(answer->secret);
        remember = answer->remember;
        unlock = true;
    }
    signing_ = true;
    sign_button_->setEnabled(false);
    // Set once the opening has ended, however: the reader's keypad notice stays up until then.
    auto opening_ended = std::make_shared<std::atomic<bool>>(false);
    watcher_->setFuture(
        QtConcurrent::run([catalog = catalog_, id, secret = std::move(secret), remember, unlock,
                           source = std::move(source), folder = std::move(folder), format,
                           &stats = cfg_.stats, history = cfg_.history(), opening_ended]() mutable {
            // A destructor sets the flag so that it is set even if unlock() throws; otherwise the
            // notice waiting for it would have no end.
            struct Ended {
                std::atomic<bool>& flag;
                ~Ended() { flag.store(true); }
            };
            SignFileResult result;
            if (unlock) {
                UnlockResult opened;
                {
                    // The inner braces end the guard's life right after unlock(), so the notice
                    // can close when the opening is over rather than when the whole signature is.
                    const Ended ended{*opening_ended};
                    opened = catalog->unlock(id, secret, remember);
                }
                // The set keeps this handle for the signature and wipes it afterwards; only the
                // tab's own handle lets go here.
                secret.reset();
                // Returns before `release` exists, so a failed opening is not followed by
                // release_after_signature().
                if (!opened.ok) {
                    result.unlock_failure = opened.message;
                    return result;
                }
            }
            // Whatever happens, what was opened for this signature alone is let go afterwards.
            struct Release {
                CertificateCatalog& catalog;
                const std::string& id;
                ~Release() { catalog.release_after_signature(id); }
            } release{*catalog, id};
            try {
                result.outcome = sign_in_format(format, source, folder, catalog->signer_for(id),
                                                stats, history.get());
            } catch (const SignerError& e) {
                result.outcome.status = FileSigningOutcome::Status::sign_failed;
                result.outcome.signer_error = e;
            }
            return result;
        }));
    // Comes after the job has been started, since the job is what makes the condition true. If the
    // opening has already ended, the first check finds the flag set. Nothing of the tab is used
    // after this call.
    if (entry->access == CertificateAccess::pin_pad) {
        dialogs_.show_until(window(), QStringLiteral("PIN do token"),
                            QString::fromUtf8(PIN_PAD_TEXT),
                            [opening_ended] { return opening_ended->load(); });
    }
}

void SignFileTab::show_outcome() {
    // The tab is made usable again before the result is read: result() can throw, and a throw
    // would otherwise leave the button disabled for good.
    signing_ = false;
    sign_button_->setEnabled(true);
    // A local copy, so the texts shown below, and the error logged after its message closes, do
    // not depend on the tab still existing by then.
    SignFileResult result;
    try {
        result = watcher_->result();
    } catch (const QUnhandledException& e) {
        // A failure outside the signer's and the file system's is reported as the failure of
        // this handler, with its own trace.
        if (e.exception()) {
            std::rethrow_exception(e.exception());
        }
        throw;
    }

    QWidget* parent = window();
    // Looked at first, because after a failed opening no signing took place and `outcome` still
    // has its default contents. An empty message gets a general text instead of a blank dialog.
    if (result.unlock_failure) {
        dialogs_.error(parent, QStringLiteral("Certificado"),
                       result.unlock_failure->empty()
                           ? QStringLiteral("Não foi possível abrir o certificado.")
                           : qstr(*result.unlock_failure));
        return;
    }
    const FileSigningOutcome& outcome = result.outcome;
    using Status = FileSigningOutcome::Status;
    // Each case returns and there is no default label, so a compiler that warns about switches can
    // point out a newly added status that has no message here.
    switch (outcome.status) {
        case Status::no_signer:
            dialogs_.error(parent, QStringLiteral("Certificado não disponível"),
                           QStringLiteral("Carregue um certificado (A1 ou A3) na aba Configuração "
                                          "antes de assinar."));
            return;
        case Status::missing_source:
            dialogs_.warning(parent, QStringLiteral("Validação"),
                             QStringLiteral("Indique o arquivo a assinar."));
            return;
        case Status::missing_folder:
            dialogs_.warning(parent, QStringLiteral("Validação"),
                             QStringLiteral("Indique a pasta de destino."));
            return;
        case Status::source_not_found:
            dialogs_.error(parent, QStringLiteral("Erro"),
                           QStringLiteral("Arquivo não encontrado:\n") + qstr(outcome.path));
            return;
        case Status::folder_unusable:
            dialogs_.error(parent, QStringLiteral("Erro"),
                           QStringLiteral("Não foi possível criar ou aceder à pasta:\n") +
                               qstr(outcome.error));
            return;
        case Status::read_failed:
            dialogs_.error(
                parent, QStringLiteral("Erro"),
                QStringLiteral("Não foi possível ler o arquivo:\n") + qstr(outcome.error));
            return;
        case Status::sign_failed: {
            // Logged once the message is closed: the line follows what the person has seen.
            const SignerError& error = *outcome.signer_error;
            dialogs_.error(parent, QStringLiteral("Assinatura"), qstr(error.user_message()));
            logging::get(LOGGER)->warn("sign_file.gui_error {}", error.error_code());
            return;
        }
        case Status::write_failed:
            // Both values go into one arg() call, which replaces the markers in a single pass.
            // With two chained calls, a path containing "%2" would have the error text inserted
            // into it.
            dialogs_.error(parent, QStringLiteral("Erro"),
                           QStringLiteral("Não foi possível gravar %1:\n%2")
                               .arg(qstr(outcome.path), qstr(outcome.error)));
            return;
        case Status::saved:
            dialogs_.information(parent, QStringLiteral("Assinatura"),
                                 QStringLiteral("Arquivo guardado:\n") + qstr(outcome.path));
            return;
    }
}

}  // namespace quorvel
