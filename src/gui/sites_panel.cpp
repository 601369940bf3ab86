/*
 * Builds the panel where the user edits the list of origins allowed to request signatures and
 * revokes origins that may list the certificates. Adding and removing copy the current list from
 * the shared AgentState, change the copy and hand it whole to apply(); only after a successful
 * save is the widget rebuilt from the state, so the screen follows the configuration and not the
 * other way round. The listing half is read again by a timer, because its origins can also change
 * outside this panel. Each row keeps its bare origin under Qt::UserRole, and the handlers work
 * from that value, not from the visible text.
 */
#include "gui/sites_panel.hpp"

#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/origin.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "state/agent_state.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <variant>

namespace quorvel {
namespace {

const char* const LOGGER = "quorvel.gui.tab_config";

// On a second line of its own: the origin alone nearly fills the list's width.
const QString FIXED_NOTE =
    QStringLiteral("\nextensão do quorvel: sempre permitida, não pode ser removida");

// Gives the explanation shown to the user. A case that leaves the switch by break gets the general
// "invalid address" text at the end, so a value without its own return also ends there.
QString refusal_text(SiteAddressRefusal refusal) {
    switch (refusal) {
        case SiteAddressRefusal::insecure_http:
            return QStringLiteral(
                "Sites com http:// não podem ser permitidos: sem criptografia, outro computador "
                "da rede poderia se passar pelo site.\nUse o endereço com https://. (http:// só é "
                "aceito para este computador: localhost, 127.0.0.1 ou [::1].)");
        case SiteAddressRefusal::unsupported_scheme:
            return QStringLiteral(
                "Somente endereços de sites com https:// podem ser permitidos (ou http:// para "
                "este computador).");
        case SiteAddressRefusal::not_an_address:
            break;
    }
    return QStringLiteral(
        "Endereço de site inválido.\nInforme o endereço completo, começando com https://, por "
        "exemplo https://www.exemplo.com.br.");
}

// Fixed names for the log, kept apart from the Portuguese text of refusal_text(). A new refusal
// needs a case in both functions, or it is reported as not_an_address.
const char* refusal_name(SiteAddressRefusal refusal) {
    switch (refusal) {
        case SiteAddressRefusal::insecure_http:
            return "insecure_http";
        case SiteAddressRefusal::unsupported_scheme:
            return "unsupported_scheme";
        case SiteAddressRefusal::not_an_address:
            break;
    }
    return "not_an_address";
}

// The row's text cannot stand in for the origin, since the companion row has FIXED_NOTE appended
// to it. A null item gives an empty string.
std::string origin_of(const QListWidgetItem* item) {
    return item ? ustr(item->data(Qt::UserRole).toString()) : std::string();
}

}  // namespace

// The widgets are created first, then connected, then filled. show_sites() ends in
// update_remove_button(), which uses remove_, so it can run only once the buttons exist. Child
// widgets and the timer have this panel as parent and are destroyed with it.
AllowedSitesPanel::AllowedSitesPanel(QWidget* parent, AgentState& cfg, Dialogs& dialogs)
    : QGroupBox(QStringLiteral(" Sites permitidos "), parent), cfg_(cfg), dialogs_(dialogs) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    auto* intro = new QLabel(
        QStringLiteral("Páginas destes sites podem pedir assinaturas ao quorvel; cada assinatura "
                       "ainda pede a sua confirmação. As mudanças valem na hora."),
        this);
    intro->setWordWrap(true);
    column->addWidget(intro);

    list_ = new QListWidget(this);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // A few rows visible; the tab scrolls, the list keeps a modest height.
    list_->setMinimumHeight(list_->fontMetrics().height() * 4);
    // The height limits follow the font: with a line height of 16 pixels the list stays between 64
    // and 144 pixels, and scrolls inside that.
    list_->setMaximumHeight(list_->fontMetrics().height() * 9);
    column->addWidget(list_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    add_ = new QPushButton(QStringLiteral("Adicionar…"), this);
    remove_ = new QPushButton(QStringLiteral("Remover"), this);
    buttons->addWidget(add_);
    buttons->addWidget(remove_);
    column->addLayout(buttons);

    // The work runs inside guard_event_handler, under a name for the action, because Qt does not
    // support exceptions thrown out of a slot.
    connect(add_, &QPushButton::clicked, this,
            [this] { guard_event_handler("add_site", [this] { add_site(); }); });
    connect(remove_, &QPushButton::clicked, this,
            [this] { guard_event_handler("remove_site", [this] { remove_site(); }); });
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] { update_remove_button(); });

    auto* listing_intro = new QLabel(
        QStringLiteral("Sites que podem ver a lista dos seus certificados (nome, CPF/CNPJ):"),
        this);
    listing_intro->setWordWrap(true);
    column->addWidget(listing_intro);
    listing_list_ = new QListWidget(this);
    listing_list_->setSelectionMode(QAbstractItemView::SingleSelection);
    listing_list_->setMinimumHeight(listing_list_->fontMetrics().height() * 3);
    listing_list_->setMaximumHeight(listing_list_->fontMetrics().height() * 7);
    column->addWidget(listing_list_);
    auto* listing_buttons = new QHBoxLayout();
    listing_buttons->addStretch(1);
    revoke_ = new QPushButton(QStringLiteral("Revogar"), this);
    listing_buttons->addWidget(revoke_);
    column->addLayout(listing_buttons);
    connect(revoke_, &QPushButton::clicked, this,
            [this] { guard_event_handler("revoke_listing", [this] { revoke_listing(); }); });
    connect(listing_list_, &QListWidget::itemSelectionChanged, this,
            [this] { revoke_->setEnabled(!listing_list_->selectedItems().isEmpty()); });
    // A "Sim" in a confirmation adds a site while the tab is open.
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this,
            [this] { guard_event_handler("refresh_listing", [this] { refresh_listing(); }); });
    // The interval is in milliseconds, so an origin added elsewhere appears after about a second.
    // refresh_listing() returns early when nothing changed, which keeps this cheap.
    poll->start(1000);

    show_sites();
    refresh_listing();
    // Needed although refresh_listing() also disables the button: with no origins at the start,
    // the empty list equals the empty listing_shown_ and that call returns before reaching the
    // button.
    revoke_->setEnabled(false);
}

void AllowedSitesPanel::refresh_listing() {
    std::vector<std::string> origins = cfg_.certificates.listing_origins.list();
    // An unchanged list leaves the widget alone; otherwise each tick of the timer would rebuild it
    // and drop the row the user has just selected before "Revogar" could be pressed.
    if (origins == listing_shown_ && listing_list_->count() == static_cast<int>(origins.size())) {
        return;
    }
    // The local list is empty or unspecified after the move, so the loop below reads
    // listing_shown_, which is also what the next call compares against.
    listing_shown_ = std::move(origins);
    listing_list_->clear();
    for (const std::string& origin : listing_shown_) {
        auto* item = new QListWidgetItem(qstr(origin), listing_list_);
        item->setData(Qt::UserRole, qstr(origin));
    }
    // The rebuilt rows start unselected, so there is nothing to revoke until the user picks one
    // again.
    revoke_->setEnabled(false);
}

void AllowedSitesPanel::revoke_listing() {
    const auto selected = listing_list_->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    // A copy of the text, not a reference into the row: refresh_listing() below deletes the items.
    const std::string origin = origin_of(selected.constFirst());
    try {
        revoke_certificate_listing(cfg_, origin);
    } catch (const std::exception& e) {
        report_handler_failure("revoke_certificate_listing", std::current_exception());
        dialogs_.error(window(), QStringLiteral("Erro"),
                       QStringLiteral("Não foi possível salvar a mudança:\n") + qstr(e.what()));
        return;
    }
    logging::get(LOGGER)->info("config_gui.listing_revoked origin={}", origin);
    // Updates the rows at once instead of waiting for the next tick of the timer.
    refresh_listing();
}

// Rebuilds every row from the state, which drops any earlier selection. With an empty `select`
// nothing is selected afterwards and "Remover" ends up disabled.
void AllowedSitesPanel::show_sites(const std::string& select) {
    list_->clear();
    for (const std::string& origin : cfg_.server.allowed_origins.list()) {
        auto* item = new QListWidgetItem(list_);
        item->setData(Qt::UserRole, qstr(origin));
        if (origin == COMPANION_EXTENSION_ORIGIN) {
            item->setText(qstr(origin) + FIXED_NOTE);
            // Shown, never selected: there is nothing to do with it.
            item->setFlags(Qt::ItemIsEnabled);
            item->setToolTip(QStringLiteral("A extensão do quorvel é sempre permitida."));
            // The muted colour is worked out against the list's own background, so the note stays
            // legible on light and dark palettes.
            item->setForeground(
                readable_colour(TextTone::muted, list_->palette().color(QPalette::Base)));
        } else {
            item->setText(qstr(origin));
        }
        if (!select.empty() && origin == select) {
            list_->setCurrentItem(item);
        }
    }
    update_remove_button();
}

void AllowedSitesPanel::update_remove_button() {
    const auto selected = list_->selectedItems();
    // The emptiness test must come first, since constFirst() on an empty list is invalid. The
    // origin test keeps the button off for the companion row even if it were ever selected.
    remove_->setEnabled(!selected.isEmpty() &&
                        origin_of(selected.constFirst()) != COMPANION_EXTENSION_ORIGIN);
}

// Takes the complete new list, not a difference. The callers redraw and log only on true; on false
// they leave the rows as they were, in line with the message shown here.
bool AllowedSitesPanel::apply(const std::vector<std::string>& origins) {
    try {
        save_allowed_origins(cfg_, origins);
        return true;
    } catch (const std::exception& e) {
        report_handler_failure("save_allowed_origins", std::current_exception());
        dialogs_.error(window(), QStringLiteral("Erro"),
                       QStringLiteral("Não foi possível salvar os sites permitidos:\n") +
                           qstr(e.what()) + QStringLiteral("\n\nA lista não foi alterada."));
        return false;
    }
}

void AllowedSitesPanel::add_site() {
    const auto log = logging::get(LOGGER);
    const auto address = dialogs_.get_text(
        window(), QStringLiteral("Adicionar site"),
        QStringLiteral("Endereço do site que poderá pedir assinaturas.\nCole o endereço de uma "
                       "página do site, por exemplo https://www.exemplo.com.br/assinar:"));
    // No value means the user gave no address to work on, so this ends without a message.
    if (!address) {
        return;
    }
    const auto checked = site_origin_from_address(ustr(*address));
    if (const auto* refusal = std::get_if<SiteAddressRefusal>(&checked)) {
        // The address itself is not logged: it may carry a token in its query.
        log->warn("config_gui.allowed_origin_refused reason={}", refusal_name(*refusal));
        dialogs_.warning(window(), QStringLiteral("Endereço não aceito"), refusal_text(*refusal));
        return;
    }
    // Valid only because the refusal case has returned; std::get would throw otherwise. The
    // reference points into `checked`, which lives until the function ends.
    const std::string& origin = std::get<std::string>(checked);
    std::vector<std::string> origins = cfg_.server.allowed_origins.list();
    // A duplicate is not written again; its existing row is selected so that the user sees where
    // it is.
    if (std::find(origins.begin(), origins.end(), origin) != origins.end()) {
        show_sites(origin);
        dialogs_.information(window(), QStringLiteral("Site já permitido"),
                             QStringLiteral("O site %1 já está na lista.").arg(qstr(origin)));
        return;
    }
    origins.push_back(origin);
    if (!apply(origins)) {
        return;
    }
    log->info("config_gui.allowed_origin_added origin={}", origin);
    show_sites(origin);
}

void AllowedSitesPanel::remove_site() {
    const auto selected = list_->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const std::string origin = origin_of(selected.constFirst());
    // Repeated here although the button is disabled for this row, because the method is public and
    // can be called without the button.
    if (origin == COMPANION_EXTENSION_ORIGIN) {
        dialogs_.information(
            window(), QStringLiteral("Sites permitidos"),
            QStringLiteral("A extensão do quorvel é sempre permitida e não pode ser removida."));
        return;
    }
    std::vector<std::string> origins = cfg_.server.allowed_origins.list();
    // std::remove shifts the kept origins forward and erase cuts the tail: removing B from A, B, C
    // gives A, C. An origin no longer on the list changes nothing, and the list is still saved.
    origins.erase(std::remove(origins.begin(), origins.end(), origin), origins.end());
    if (!apply(origins)) {
        return;
    }
    logging::get(LOGGER)->info("config_gui.allowed_origin_removed origin={}", origin);
    show_sites();
}

}  // namespace quorvel
