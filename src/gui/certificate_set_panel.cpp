/*
 * Lists the user's certificates, shows the details of the selected one and lets the user add a
 * file, remove one or choose the default. The catalog in the agent state owns the data; the panel
 * holds a copy in entries_, and each row stores its index into that copy. A timer compares the
 * catalog and its generation with those last shown and redraws on a difference, while the button
 * handlers change the catalog and redraw at once. A redraw replaces entries_, so pointers to
 * entries do not survive it and selections are carried over by id.
 */
#include "gui/certificate_set_panel.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "gui/certificate_text.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "state/agent_state.hpp"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>
#include <functional>

namespace quorvel {
namespace {

const char* const LOGGER = "quorvel.gui.tab_config";

// The order must match the header labels. The constructor's loop over the narrow columns also
// relies on the holder being first and the validity last.
enum Column { holder_column, tax_id_column, kind_column, source_column, validity_column };

QString validity_text(const CertificateEntry& entry) {
    QString text = date_pt_br(entry.info.valid_to);
    if (entry.info.is_expired) {
        text += QStringLiteral(" (expirado)");
    }
    return text;
}

// A missing value is shown as a dash, so each line of the details is present for every
// certificate.
QString optional_text(const std::optional<std::string>& value) {
    return value ? qstr(clean_text(*value)) : QStringLiteral("—");
}

QString optional_cpf(const std::optional<std::string>& value) {
    return value ? format_cpf(*value) : QStringLiteral("—");
}

}  // namespace

QString certificate_details(const CertificateEntry& entry) {
    const IcpBrasilIdentity& id = entry.identity;
    const QString kind = entry_kind(entry);
    // "alterado" is tested before the expiry, so a changed certificate that has also expired shows
    // as changed. Where a line has two values they go into one arg call, which fills both places
    // in a single pass; in chained calls a "%2" inside the first value would be taken for a place
    // to fill.
    QStringList lines{
        QStringLiteral("Titular: ") + qstr(clean_text(entry.info.subject_cn)),
        QStringLiteral("Emissor: ") + qstr(clean_text(entry.info.issuer_cn)),
        QStringLiteral("Número de série: ") + qstr(clean_text(entry.info.serial_hex)),
        QStringLiteral("Validade: %1 a %2")
            .arg(date_pt_br(entry.info.valid_from), date_pt_br(entry.info.valid_to)),
        QStringLiteral("Situação: ") + (entry.access == CertificateAccess::changed
                                            ? QStringLiteral("alterado")
                                        : entry.info.is_expired ? QStringLiteral("expirado")
                                                                : QStringLiteral("válido")),
        QStringLiteral("Chave: ") + qstr(clean_text(entry.info.key_algorithm)),
        QStringLiteral("Origem: %1 — %2")
            .arg(entry_source(entry), qstr(clean_text(entry.location))),
        QStringLiteral("Tipo ICP-Brasil: ") + (kind.isEmpty() ? QStringLiteral("—") : kind),
        QStringLiteral("CPF: ") + optional_cpf(id.cpf),
        QStringLiteral("CNPJ: ") + (id.cnpj ? format_cnpj(*id.cnpj) : QStringLiteral("—")),
        QStringLiteral("Razão social: ") + optional_text(id.company_name),
        QStringLiteral("Responsável: ") + optional_text(id.responsible_name),
        QStringLiteral("CPF do responsável: ") + optional_cpf(id.responsible_cpf),
        QStringLiteral("Nível: ") + optional_text(id.level),
        QStringLiteral("Identificador: ") + qstr(entry.id),
    };
    return lines.join(QLatin1Char('\n'));
}

// The state and the dialogs are kept by reference and must outlive the panel, whose timer reads
// the state for as long as the panel exists.
CertificateSetPanel::CertificateSetPanel(QWidget* parent, AgentState& cfg, Dialogs& dialogs)
    : QGroupBox(QStringLiteral(" Meus certificados "), parent), cfg_(cfg), dialogs_(dialogs) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    list_ = new QTreeWidget(this);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHeaderLabels({QStringLiteral("Titular"), QStringLiteral("CPF/CNPJ"),
                            QStringLiteral("Tipo"), QStringLiteral("A1/A3"),
                            QStringLiteral("Validade")});
    list_->header()->setStretchLastSection(false);
    // The holder takes the width left over by the other columns, which fit their contents; the
    // last section must not stretch for this to hold.
    list_->header()->setSectionResizeMode(holder_column, QHeaderView::Stretch);
    for (int c = tax_id_column; c <= validity_column; ++c) {
        list_->header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    }
    // Between 6 and 12 text lines high, header included: with a font height of 16 that is 96 to
    // 192 pixels, and longer lists scroll.
    list_->setMinimumHeight(list_->fontMetrics().height() * 6);
    list_->setMaximumHeight(list_->fontMetrics().height() * 12);
    column->addWidget(list_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    add_ = new QPushButton(QStringLiteral("Adicionar arquivo…"), this);
    remove_ = new QPushButton(QStringLiteral("Remover"), this);
    default_ = new QPushButton(QStringLiteral("Usar como padrão"), this);
    buttons->addWidget(add_);
    buttons->addWidget(remove_);
    buttons->addWidget(default_);
    column->addLayout(buttons);

    details_ = new QLabel(this);
    details_->setTextFormat(Qt::PlainText);
    details_->setWordWrap(true);
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(details_);

    connect(add_, &QPushButton::clicked, this,
            [this] { guard_event_handler("add_certificate_file", [this] { add_file(); }); });
    connect(remove_, &QPushButton::clicked, this, [this] {
        guard_event_handler("remove_certificate_file", [this] { remove_selected(); });
    });
    connect(default_, &QPushButton::clicked, this, [this] {
        guard_event_handler("make_certificate_default", [this] { make_selected_default(); });
    });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { show_selected(); });

    poll_ = new QTimer(this);
    connect(poll_, &QTimer::timeout, this, [this] {
        guard_event_handler("refresh_certificates", [this] { refresh_if_changed(); });
    });
    poll_->start(POLL_MS);
    // Hidden until a catalog is found. The refresh right after shows the panel without waiting for
    // the first tick, and with no catalog it returns early and leaves it hidden.
    setVisible(false);
    refresh_if_changed();
}

// A different catalog, or none where there was one, changes the visibility and redraws. With the
// same catalog only a new generation redraws: if 4 was shown, 4 returns here and 5 goes on.
// Generations are compared only within one catalog, since numbers of two catalogs say nothing
// about each other.
void CertificateSetPanel::refresh_if_changed() {
    const auto catalog = cfg_.certificate_catalog();
    if (catalog != catalog_) {
        catalog_ = catalog;
        setVisible(catalog_ != nullptr);
    } else if (!catalog_ || catalog_->generation() == generation_) {
        return;
    }
    show_entries();
}

void CertificateSetPanel::show_entries() {
    // Read before entries_ is cleared, because the selected row finds its entry through its index
    // in the old vector.
    const std::string keep = selected_id();
    entries_.clear();
    if (catalog_) {
        // Read before the entries: a change in between is seen at the next tick.
        generation_ = catalog_->generation();
        entries_ = catalog_->entries();
    }
    // Clearing the list and choosing a row would emit itemSelectionChanged and run show_selected
    // halfway through the rebuild. The signal is held back, and the single call at the end does
    // that work.
    const QSignalBlocker quiet(list_);
    list_->clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const CertificateEntry& entry = entries_[i];
        auto* item = new QTreeWidgetItem(list_);
        QString holder = entry_holder(entry);
        if (entry.is_default) {
            holder = QStringLiteral("★ ") + holder + QStringLiteral(" (padrão)");
        }
        if (entry.access == CertificateAccess::changed) {
            holder += QStringLiteral(" — alterado");
        }
        item->setText(holder_column, holder);
        item->setText(tax_id_column, entry_tax_id(entry));
        item->setText(kind_column, entry_kind(entry));
        item->setText(source_column, entry_source(entry));
        item->setText(validity_column, validity_text(entry));
        // The index is valid only with the entries_ filled above, which is why rows and entries
        // are always replaced together.
        item->setData(holder_column, Qt::UserRole, static_cast<qulonglong>(i));
        if (entry.info.is_expired || entry.access == CertificateAccess::changed) {
            item->setForeground(
                validity_column,
                readable_colour(TextTone::error, list_->palette().color(QPalette::Base)));
        }
        // If the certificate has left the set no row matches, nothing is selected, and the details
        // go back to the prompt text.
        if (entry.id == keep) {
            list_->setCurrentItem(item);
        }
    }
    show_selected();
}

// The pointer leads into entries_ and is valid until the next show_entries. Copy the id before
// opening a dialog or redrawing.
const CertificateEntry* CertificateSetPanel::selected_entry() const {
    const auto items = list_->selectedItems();
    if (items.isEmpty()) {
        return nullptr;
    }
    const auto index = items.constFirst()->data(holder_column, Qt::UserRole).toULongLong();
    return index < entries_.size() ? &entries_[index] : nullptr;
}

std::string CertificateSetPanel::selected_id() const {
    const CertificateEntry* entry = selected_entry();
    return entry ? entry->id : std::string();
}

// An id that is not in the list leaves the selection as it is. Otherwise the selection signal
// updates the buttons and the details.
void CertificateSetPanel::select(const std::string& id) {
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = list_->topLevelItem(row);
        const auto index = item->data(holder_column, Qt::UserRole).toULongLong();
        if (index < entries_.size() && entries_[index].id == id) {
            list_->setCurrentItem(item);
            return;
        }
    }
}

void CertificateSetPanel::show_selected() {
    const CertificateEntry* entry = selected_entry();
    // Only a file can be removed, and not while it is the default; a token's certificate has to be
    // handled at the token. remove_selected repeats these tests, because it can also be called
    // without the button.
    remove_->setEnabled(entry != nullptr && entry->source == CertificateKind::pkcs12_file &&
                        !entry->is_default);
    default_->setEnabled(entry != nullptr && !entry->is_default &&
                         entry->access != CertificateAccess::changed);
    details_->setText(entry ? certificate_details(*entry)
                            : QStringLiteral("Selecione um certificado para ver os detalhes."));
}

void CertificateSetPanel::add_file() {
    // Held locally for the whole method: the timer may fire while a dialog is open and put another
    // catalog, or none, into catalog_.
    const auto catalog = catalog_;
    if (!catalog) {
        return;
    }
    const QPointer<CertificateSetPanel> alive(this);
    const auto path =
        dialogs_.open_file(window(), QStringLiteral("Adicionar arquivo de certificado"),
                           QStringLiteral("Certificados A1 (*.pfx *.p12);;Todos os arquivos (*)"));
    // Cancelling either dialog ends the method with nothing changed. The guard is tested after
    // each of them, before any member is used again.
    if (!alive || !path) {
        return;
    }
    const auto password = dialogs_.get_password_text(
        window(), QStringLiteral("Senha do arquivo"),
        QStringLiteral("Senha de %1 (usada só para ler o certificado; não é guardada):")
            .arg(QFileInfo(*path).fileName()));
    if (!alive || !password) {
        return;
    }
    QString typed = *password;
    const SharedSecret secret = take_secret_text(typed);
    const auto log = logging::get(LOGGER);
    // Both kinds of exception only fill in the text here, so logging and the error dialog are
    // written once, after the try block.
    std::string failure;
    try {
        const CertificateEntry entry = catalog->add_file(ustr(*path), secret);
        log->info("config_gui.certificate_added id={}", entry.id);
        // Redraws now and not at the next tick, since select can find the new row only once it
        // exists.
        show_entries();
        select(entry.id);
        return;
    } catch (const SignerError& e) {
        failure = e.user_message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The log gets at most the head of the message, while the dialog shows all of it.
    log->warn("config_gui.certificate_add_failed msg={}", utf8_head(failure, 300));
    dialogs_.error(window(), QStringLiteral("Erro ao adicionar certificado"), qstr(failure));
}

// Returns true only if the change was made. A change that returns false means the certificate is
// gone, and the user gets a warning; an exception is reported under the name in `what` and shown
// as an error. Callers redraw after either failure.
bool CertificateSetPanel::change_set(const char* what, const std::function<bool()>& change) {
    try {
        if (change()) {
            return true;
        }
        dialogs_.warning(window(), QStringLiteral("Certificado"),
                         QStringLiteral("Este certificado não está mais disponível."));
    } catch (const std::exception& e) {
        // The settings could not be written: the set says why, the user sees it.
        report_handler_failure(what, std::current_exception());
        dialogs_.error(window(), QStringLiteral("Erro"),
                       QStringLiteral("Não foi possível salvar a mudança:\n") + qstr(e.what()));
    }
    return false;
}

void CertificateSetPanel::remove_selected() {
    const CertificateEntry* entry = selected_entry();
    if (!catalog_ || entry == nullptr || entry->source != CertificateKind::pkcs12_file ||
        entry->is_default) {
        return;
    }
    // Copied because the entry pointer leads into entries_, which a timer tick may replace while
    // the question is open. The question's own text is built from the entry before the dialog
    // starts.
    const std::string id = entry->id;
    const QPointer<CertificateSetPanel> alive(this);
    if (!dialogs_.ask_yes_no(window(), QStringLiteral("Remover certificado"),
                             QStringLiteral("Tirar %1 da lista? O arquivo não é apagado.")
                                 .arg(entry_holder_and_tax_id(*entry))) ||
        !alive) {
        return;
    }
    // A failed removal redraws as well, so a certificate that had already left the set disappears
    // from the list.
    if (!change_set("remove_certificate_file", [&] { return catalog_->remove_file(id); })) {
        show_entries();
        return;
    }
    logging::get(LOGGER)->info("config_gui.certificate_removed id={}", id);
    show_entries();
}

void CertificateSetPanel::make_selected_default() {
    const CertificateEntry* entry = selected_entry();
    if (!catalog_ || entry == nullptr || entry->is_default) {
        return;
    }
    // Copied because show_entries below replaces the vector that the entry pointer leads into, and
    // the id is needed after it to select the row again.
    const std::string id = entry->id;
    if (change_set("make_certificate_default", [&] { return catalog_->make_default(id); })) {
        logging::get(LOGGER)->info("config_gui.certificate_default id={}", id);
    }
    show_entries();
    select(id);
}

}  // namespace quorvel
