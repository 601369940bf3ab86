/*
 * Builds the configuration tab and runs its two main actions. Load opens the certificate described
 * on screen and shows its details; Save copies the screen into the shared AgentState, writes the
 * file and then usually opens the certificate through the same attempt_load_* path. Those attempts
 * return a LoadAttempt and update only the preview, leaving dialogs about the outcome to the
 * caller, so Load and Save can word it differently. The chosen kind lives in kind_ and
 * unknown_kind_ until Save stores it. Secrets are taken out of the input fields and handed to the
 * signing service, which supplies them again when a field is empty.
 */
#include "gui/tab_config.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/signer.hpp"
#include "gui/a1_panel.hpp"
#include "gui/a3_panel.hpp"
#include "gui/certificate_set_panel.hpp"
#include "gui/certificate_text.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "gui/scrollable.hpp"
#include "gui/sites_panel.hpp"
#include "gui/token_prompts.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace quorvel {
namespace {

const char* const LOGGER = "quorvel.gui.tab_config";

// Each caption is padded to ten characters so that the values line up in the fixed-pitch font. The
// functions that fill the labels repeat these captions, so a change of width has to be made there
// too.
const QString HOLDER_EMPTY = QStringLiteral("Titular:  —");
const QString ISSUER_EMPTY = QStringLiteral("Emissor:  —");
const QString VALIDITY_EMPTY = QStringLiteral("Válido:   —");
const QString STATUS_EMPTY = QStringLiteral("Status:   —");

}  // namespace

// kind_ and unknown_kind_ are working copies of the saved settings, changed by the radio buttons
// and written back by save(). They are read through cfg_, so cfg_ has to stay declared before them
// in the class.
ConfigTab::ConfigTab(QWidget* parent, SignerService& signers, Dialogs& dialogs,
                     DriverContext drivers)
    : QWidget(parent),
      cfg_(signers.state()),
      signers_(signers),
      dialogs_(dialogs),
      kind_(cfg_.cert.kind),
      unknown_kind_(cfg_.cert.unknown_kind) {
    QVBoxLayout* content = make_scrolling_content(this);

    auto* cert_frame = new QGroupBox(QStringLiteral(" Certificado "));
    auto* frame = new QVBoxLayout(cert_frame);
    frame->setContentsMargins(8, 8, 8, 8);
    frame->setSpacing(0);

    auto* type_row = new QHBoxLayout();
    type_row->setSpacing(0);
    type_row->addWidget(left_label(QStringLiteral("Tipo:"), cert_frame));
    type_row->addSpacing(8);
    a1_radio_ = new QRadioButton(QStringLiteral("A1 (arquivo PFX/P12)"), cert_frame);
    type_row->addWidget(a1_radio_);
    type_row->addSpacing(12);
    a3_radio_ = new QRadioButton(QStringLiteral("A3 (token USB / smartcard)"), cert_frame);
    type_row->addWidget(a3_radio_);
    type_row->addStretch(1);
    auto* group = new QButtonGroup(this);
    group->addButton(a1_radio_);
    group->addButton(a3_radio_);
    // A kind the file names but this program does not know checks neither.
    a1_radio_->setChecked(unknown_kind_.empty() && kind_ == CertificateKind::pkcs12_file);
    a3_radio_->setChecked(unknown_kind_.empty() && kind_ == CertificateKind::token);
    frame->addLayout(type_row);
    frame->addSpacing(8);

    a1_panel_ = new A1Panel(cert_frame, cfg_.cert.pfx_path, dialogs_);
    frame->addWidget(a1_panel_);
    a3_panel_ = new A3Panel(cert_frame, signers_, dialogs_, std::move(drivers));
    frame->addWidget(a3_panel_);

    frame->addSpacing(8);
    load_button_ = new QPushButton(QStringLiteral("Carregar e Verificar Certificado"), cert_frame);
    frame->addWidget(load_button_, 0, Qt::AlignHCenter);
    frame->addSpacing(4);

    frame->addSpacing(8);
    auto* info_frame = new QGroupBox(QStringLiteral(" Informações "), cert_frame);
    auto* info = new QVBoxLayout(info_frame);
    info->setContentsMargins(6, 6, 6, 6);
    holder_ = left_label(HOLDER_EMPTY, info_frame);
    issuer_ = left_label(ISSUER_EMPTY, info_frame);
    validity_ = left_label(VALIDITY_EMPTY, info_frame);
    status_ = left_label(STATUS_EMPTY, info_frame);
    for (QLabel* label : {holder_, issuer_, validity_, status_}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setWordWrap(true);
        // The captions are padded with blanks so that the values start in one column.
        use_fixed_pitch_font(label);
        info->addWidget(label);
    }
    frame->addWidget(info_frame);

    content->addWidget(cert_frame);
    content->addSpacing(10);
    content->addSpacing(8);
    save_button_ = new QPushButton(QStringLiteral("Salvar Configurações"));
    content->addWidget(save_button_, 0, Qt::AlignRight);
    content->addSpacing(8);
    set_panel_ = new CertificateSetPanel(this, cfg_, dialogs_);
    content->addWidget(set_panel_);
    // After the Save button: the sites are saved when they change, not by it.
    sites_panel_ = new AllowedSitesPanel(this, cfg_, dialogs_);
    content->addWidget(sites_panel_);

    // clicked, unlike toggled, is not sent by setChecked(), so setting up the radios above does
    // not run this and an unknown saved kind survives until the user picks one. The kind is stored
    // first because toggle_cert_type() reads it.
    connect(a1_radio_, &QRadioButton::clicked, this, [this] {
        choose_kind(CertificateKind::pkcs12_file);
        guard_event_handler("toggle_cert_type", [this] { toggle_cert_type(); });
    });
    connect(a3_radio_, &QRadioButton::clicked, this, [this] {
        choose_kind(CertificateKind::token);
        guard_event_handler("toggle_cert_type", [this] { toggle_cert_type(); });
    });
    connect(load_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("load_certificate", [this] { load_certificate(); }); });
    connect(save_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("save", [this] { save(); }); });

    // Sets the first visibility of the two panels, which needs both of them and the kind to be in
    // place.
    toggle_cert_type();
}

ConfigTab::~ConfigTab() = default;

// An explicit choice replaces an unknown saved kind. Without the clear, unknown_kind_ would go on
// overriding kind_ in cert_type() and token_chosen().
void ConfigTab::choose_kind(CertificateKind kind) {
    kind_ = kind;
    unknown_kind_.clear();
}

// A non-empty unknown_kind_ wins over kind_: if the file named a kind "x", this returns "x" until
// a radio button is clicked, and save() stores it back unchanged.
std::string ConfigTab::cert_type() const {
    return unknown_kind_.empty() ? std::string(certificate_kind_text(kind_)) : unknown_kind_;
}

// With an unknown kind this is false whatever kind_ holds, so the file panel is shown and loading
// takes the A1 path.
bool ConfigTab::token_chosen() const {
    return unknown_kind_.empty() && kind_ == CertificateKind::token;
}

void ConfigTab::toggle_cert_type() {
    const bool token = token_chosen();
    a1_panel_->setVisible(!token);
    a3_panel_->setVisible(token);
}

void ConfigTab::install_signer(std::shared_ptr<Signer> loader) {
    signers_.install(std::move(loader), logging::get(LOGGER));
}

void ConfigTab::apply_certificate_info_preview(const CertificateInfo& info) {
    holder_->setText(QStringLiteral("Titular:  ") + qstr(info.subject_cn));
    issuer_->setText(QStringLiteral("Emissor:  ") + qstr(info.issuer_cn));
    // Keeps the first ten characters of each limit. A text of 19 characters is cut to 10, while a
    // shorter or empty one is used whole, since substr from position 0 does not throw.
    validity_->setText(QStringLiteral("Válido:   ") + qstr(info.valid_from.substr(0, 10)) +
                       QStringLiteral(" – ") + qstr(info.valid_to.substr(0, 10)));
    show_certificate_validity(status_, QStringLiteral("Status:   "), info);
}

void ConfigTab::clear_cert_preview() {
    holder_->setText(HOLDER_EMPTY);
    issuer_->setText(ISSUER_EMPTY);
    validity_->setText(VALIDITY_EMPTY);
    status_->setText(STATUS_EMPTY);
    // Setting the text does not reset the colour, so an earlier error tone would otherwise stay on
    // the empty status line.
    clear_text_colour(status_);
}

void ConfigTab::show_status_error(const QString& text) {
    status_->setText(QStringLiteral("Status:   ❌ ") + text);
    set_text_tone(status_, TextTone::error);
}

// Without an active signer, or with one that has no certificate, the preview is left as it stands
// and is not cleared.
void ConfigTab::sync_certificate_panel_if_loaded() {
    const auto signer = cfg_.active_signer();
    if (signer && signer->certificate()) {
        apply_certificate_info_preview(describe_certificate(signer->certificate()));
    }
}

SharedSecret ConfigTab::effective_a1_password(const std::string& path, SharedSecret typed) const {
    return signers_.effective_file_password(path, std::move(typed));
}

// Opens the file named on screen and updates the preview. Each way out that is not a success
// leaves no active signer, so a certificate opened earlier does not stay in use behind an empty or
// failing path.
LoadAttempt ConfigTab::attempt_load_a1() {
    const std::string path = a1_panel_->path_text();
    // Taken before the path is checked, so a typed password leaves the field even when there is no
    // file to open.
    const SharedSecret password = effective_a1_password(path, a1_panel_->take_password());
    if (path.empty()) {
        install_signer(nullptr);
        clear_cert_preview();
        return {false, std::nullopt};
    }
    std::string failure;
    try {
        const auto signer = signers_.open_file(path, password, logging::get(LOGGER));
        // Still inside the try: if describing the certificate throws, the attempt counts as failed
        // and the signer is removed below.
        apply_certificate_info_preview(describe_certificate(signer->certificate()));
        return {true, std::nullopt};
    } catch (const SignerError& e) {
        // A SignerError carries a text meant for the user; other exceptions have only what().
        failure = e.user_message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Clearing has to come first, because it resets the status text and colour that
    // show_status_error() then sets.
    clear_cert_preview();
    show_status_error(QStringLiteral("Erro: ") + qstr(failure));
    install_signer(nullptr);
    return {false, failure};
}

LoadAttempt ConfigTab::attempt_load_a3() {
    // Trimmed before the test, so a field holding only blanks counts as no driver.
    const std::string driver = trim(a3_panel_->driver_text());
    const SharedSecret pin = a3_panel_->take_effective_a3_pin();
    if (driver.empty()) {
        install_signer(nullptr);
        clear_cert_preview();
        return {false, std::nullopt};
    }
    const std::string cert_id = a3_panel_->selected_cert_id();

    QString status;
    std::string message;
    try {
        // The prompts object must outlive the open_token() call, which may use it to ask the user
        // over this window.
        WindowSignerPrompts prompts(window(), dialogs_);
        const auto signer =
            signers_.open_token(driver, pin, cert_id, prompts, logging::get(LOGGER));
        apply_certificate_info_preview(describe_certificate(signer->certificate()));
        return {true, std::nullopt};
    } catch (const SignerError& e) {
        message = e.user_message();
        // The status line and the returned message differ on purpose of wording: a SignerError is
        // shown as it is, while another failure "x" reads "Erro: x" on the status line and plain
        // "x" in the caller's dialog.
        status = qstr(message);
    } catch (const std::exception& e) {
        message = e.what();
        status = QStringLiteral("Erro: ") + qstr(message);
    }
    clear_cert_preview();
    show_status_error(status);
    return {false, message};
}

LoadAttempt ConfigTab::attempt_load_certificate() {
    if (token_chosen()) {
        return attempt_load_a3();
    }
    return attempt_load_a1();
}

// Opens what is on screen without writing the configuration file, then reports one of three
// outcomes: missing input, failure or success.
void ConfigTab::load_certificate() {
    const auto log = logging::get(LOGGER);
    const bool token = token_chosen();
    const auto [ok, message] = attempt_load_certificate();
    // The missing-input case must be handled first: past this point a failed attempt is known to
    // have a message, which the next branch dereferences.
    if (!ok && !message) {
        log->warn("config_gui.load_certificate missing_input type={}", cert_type());
        dialogs_.warning(window(), QStringLiteral("Aviso"),
                         token ? QStringLiteral("Indique a biblioteca PKCS#11 do token.")
                               : QStringLiteral("Informe o caminho do certificado."));
        return;
    }
    if (!ok) {
        // Only the log gets the shortened text; the dialog shows the message in full.
        log->warn("config_gui.load_certificate failed msg={}", utf8_head(*message, 300));
        dialogs_.error(window(), QStringLiteral("Erro ao carregar certificado"), qstr(*message));
        return;
    }
    log->info("config_gui.load_certificate ok type={}", cert_type());
    dialogs_.information(window(), QStringLiteral("Sucesso"),
                         QStringLiteral("Certificado carregado com sucesso."));
}

// Runs in a fixed order: read the screen, decide whether the token must be reopened, take the
// secrets, change the settings in memory, write the file, then load. A failed write ends it before
// anything is opened or closed.
void ConfigTab::save() {
    const auto log = logging::get(LOGGER);

    const std::string type = cert_type();
    const bool token = token_chosen();
    const std::string driver = trim(a3_panel_->driver_text());
    const std::string cert_id = a3_panel_->selected_cert_id();

    // Decided before any setting changes: it compares the screen with the active token's settings.
    const bool skip_reload =
        token && !driver.empty() && !a3_panel_->a3_reload_needed(driver, cert_id);
    // Both fields are emptied here: from now on the secrets live only in the signing service's
    // buffers.
    const SharedSecret pin = a3_panel_->take_effective_a3_pin();
    // The file's path and password are collected even when the token is chosen, and the driver and
    // PIN even when the file is. The settings of the kind not in use are therefore kept for a
    // later switch.
    const std::string path = a1_panel_->path_text();
    const SharedSecret password = effective_a1_password(path, a1_panel_->take_password());

    CertConfig& cert = cfg_.cert;
    cert.kind = kind_;
    cert.unknown_kind = unknown_kind_;
    cert.pfx_path = path;
    cert.pkcs11_driver = driver;
    cert.pkcs11_cert_id = cert_id;
    // Has to precede the reload below: the password field is already empty by then, so
    // attempt_load_a1() gets the password back from the signing service through
    // effective_a1_password().
    signers_.remember_file_password(password);
    signers_.remember_token_pin(pin);

    try {
        save_config(cfg_);
    } catch (const std::exception&) {
        // The settings in memory have changed already; nothing is reopened. The failure is
        // reported like any failure escaping a handler, and also shown to the user.
        const std::exception_ptr failure = std::current_exception();
        report_handler_failure("save", failure);
        try {
            // Rethrown only to read its text. The handler below catches the same base type as the
            // outer one, so the exception does not leave save().
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            dialogs_.error(
                window(), QStringLiteral("Erro"),
                QStringLiteral("Não foi possível salvar as configurações:\n") + qstr(e.what()));
        }
        return;
    }

    // Records whether a path and a driver are set, not their values.
    log->info("config_gui.save_settings type={} pfx_set={} driver_set={}", type,
              logging::bool_text(!cert.pfx_path.empty()),
              logging::bool_text(!cert.pkcs11_driver.empty()));

    // Only the input of the chosen kind counts. With the token chosen and no driver, the result is
    // empty even if a PFX path is saved, and the active signer is removed below.
    const std::string configured = token ? cert.pkcs11_driver : cert.pfx_path;
    QString extra;
    if (!configured.empty()) {
        // The token already open matches the screen, so it stays active and the preview is not
        // touched.
        if (skip_reload) {
            log->info("config_gui.save_settings a3_reload_skipped");
        } else {
            // The settings are on disk by now, so a failed load does not undo the save; it only
            // adds a note to the final message.
            const auto [ok, message] = attempt_load_certificate();
            if (!ok) {
                if (message && !message->empty()) {
                    extra = QStringLiteral(
                                "\n\nNão foi possível carregar o certificado neste momento; "
                                "confira os dados. (") +
                            qstr(*message) + QStringLiteral(")");
                }
                log->warn("config_gui.save_settings reload_failed msg={}",
                          utf8_head(message.value_or(std::string()), 300));
            }
        }
    } else {
        // Nothing is configured for this kind, so the previous signer must not stay active or
        // remain in the preview.
        install_signer(nullptr);
        clear_cert_preview();
    }

    const QString text = QStringLiteral("Configurações salvas com sucesso.") + extra;
    // `extra` is filled only by a failed reload that came with a message, and decides between the
    // warning and the plain confirmation.
    if (!extra.isEmpty()) {
        dialogs_.warning(window(), QStringLiteral("Salvo com aviso"), text);
    } else {
        dialogs_.information(window(), QStringLiteral("Salvo"), text);
    }
}

}  // namespace quorvel
