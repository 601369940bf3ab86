/*
 * Lets the user pick a PKCS#11 driver, type the token's PIN and choose one of the token's
 * certificates. The constructor lays out the widgets and connects the three buttons to their
 * handlers. Listing reads the driver field, whether the saved setting, detection, the file chooser
 * or the user filled it. A successful listing replaces a3_certs_ and the drop-down together, so
 * the chosen position is an index into that vector; without a valid position the saved certificate
 * id is used. The PIN and the question of reopening the token go through the signing service,
 * which is handed the field's content.
 */
#include "gui/a3_panel.hpp"

#include "core/errors.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "gui/token_prompts.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvel {
namespace {

const QString HINT = QStringLiteral(
    "Padrão: OpenSC (open source, embutido). Para tokens específicos, instale o gerenciador do "
    "fabricante e selecione a biblioteca correspondente.");
constexpr int HINT_WRAP_PIXELS = 440;

// A button as wide as `chars` digits of its font plus its own frame, never narrower than its
// text needs.
QPushButton* button_in_characters(const QString& text, int chars, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    const QFontMetrics metrics(button->font());
    // The frame is what the size hint has beyond the text. With a hint of 80, a text 56 wide and
    // digits 8 wide, the frame is 24, so 9 characters ask for 9 * 8 + 24 = 96, which wins over 80.
    const int hint = button->sizeHint().width();
    const int frame = std::max(0, hint - metrics.horizontalAdvance(text));
    button->setMinimumWidth(
        std::max(hint, chars * metrics.horizontalAdvance(QLatin1Char('0')) + frame));
    // Fixed across, so spare width in the row goes to the stretching widget beside the button; the
    // vertical policy stays the style's own.
    button->setSizePolicy(QSizePolicy::Fixed, button->sizePolicy().verticalPolicy());
    return button;
}

QString entry_text(const TokenCertificate& cert) {
    QString text = qstr(cert.subject_cn) + QStringLiteral(" (vence ") + qstr(cert.valid_to) +
                   QStringLiteral(")");
    // An expired certificate is still listed and can be chosen; only its text is marked.
    if (cert.is_expired) {
        text += QStringLiteral(" [EXPIRADO]");
    }
    return text;
}

}  // namespace

// cfg_, signers_ and dialogs_ are references, so the service, its state and the dialogs must
// outlive the panel. The driver context is moved into drivers_, which the body has to use from
// then on because the parameter has been emptied.
A3Panel::A3Panel(QWidget* parent, SignerService& signers, Dialogs& dialogs, DriverContext drivers)
    : QWidget(parent),
      cfg_(signers.state()),
      signers_(signers),
      dialogs_(dialogs),
      drivers_(std::move(drivers)) {
    setObjectName(QStringLiteral("a3_panel"));
    // The saved driver wins: the environment and the disk are consulted only without one.
    const std::string initial_driver = !cfg_.cert.pkcs11_driver.empty()
                                           ? cfg_.cert.pkcs11_driver
                                           : default_driver(drivers_).value_or(std::string());
    QWidget* panel = this;
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addSpacing(4);
    column->addWidget(left_label(QStringLiteral("Biblioteca PKCS#11 (driver do token):"), panel));
    column->addSpacing(4);

    auto* driver_row = new QHBoxLayout();
    driver_row->setSpacing(0);
    driver_field_ = new QLineEdit(qstr(initial_driver), panel);
    driver_row->addWidget(driver_field_, 1);
    driver_row->addSpacing(6);
    detect_button_ = button_in_characters(QStringLiteral("Detectar"), 9, panel);
    driver_row->addWidget(detect_button_);
    driver_row->addSpacing(4);
    browse_driver_button_ = button_in_characters(QStringLiteral("Procurar…"), 10, panel);
    driver_row->addWidget(browse_driver_button_);
    column->addLayout(driver_row);
    column->addSpacing(8);

    column->addSpacing(4);
    column->addWidget(left_label(QStringLiteral("PIN do token:"), panel));
    column->addSpacing(4);
    pin_field_ = new QLineEdit(panel);
    pin_field_->setEchoMode(QLineEdit::Password);
    column->addWidget(pin_field_);
    column->addSpacing(8);

    column->addSpacing(4);
    column->addWidget(left_label(QStringLiteral("Certificado no token:"), panel));
    column->addSpacing(4);
    auto* cert_row = new QHBoxLayout();
    cert_row->setSpacing(0);
    cert_choice_ = new QComboBox(panel);
    cert_choice_->setEditable(false);
    // The width follows the minimum length set below and not the longest entry, so a long holder
    // name cannot widen the panel after a listing.
    cert_choice_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cert_choice_->setMinimumContentsLength(10);
    cert_row->addWidget(cert_choice_, 1);
    cert_row->addSpacing(6);
    list_button_ = button_in_characters(QStringLiteral("Listar"), 9, panel);
    cert_row->addWidget(list_button_);
    column->addLayout(cert_row);
    column->addSpacing(4);

    column->addSpacing(4);
    a3_hint_ = new QLabel(HINT, panel);
    a3_hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    a3_hint_->setWordWrap(true);
    a3_hint_->setMaximumWidth(HINT_WRAP_PIXELS);
    set_text_tone(a3_hint_, TextTone::muted);
    // No layout alignment: an aligned label keeps its narrow natural width and loses the lines
    // that wrapping adds.
    column->addWidget(a3_hint_);

    // The panel is the connection's context object, so Qt drops these connections when it is
    // destroyed and the captured pointer is not used afterwards.
    connect(detect_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("detect_driver", [this] { detect_driver(); }); });
    connect(browse_driver_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("browse_driver", [this] { browse_driver(); }); });
    connect(list_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("list_certificates", [this] { list_certificates(); }); });
}

std::string A3Panel::driver_text() const {
    return ustr(driver_field_->text());
}

void A3Panel::browse_driver() {
    // The window, and this tab with it, may be destroyed while the dialog is open (quit).
    const QPointer<A3Panel> alive(this);
    const auto path = dialogs_.open_file(
        window(), QStringLiteral("Selecionar biblioteca PKCS#11"),
        QStringLiteral("Bibliotecas PKCS#11 (*.dll *.dylib *.so);;Todos os arquivos (*)"));
    // The guard is tested before the field is touched. Without a chosen path the field keeps its
    // text.
    if (alive && path) {
        driver_field_->setText(*path);
    }
}

// The proposed driver goes into the field, replacing what was there; the other drivers found are
// only named in the message. When none is found the method returns before touching the field, so a
// path typed by hand survives.
void A3Panel::detect_driver() {
    const auto best = default_driver(drivers_);
    if (!best) {
        dialogs_.warning(window(), QStringLiteral("Driver não encontrado"),
                         QStringLiteral("Nenhum driver de token conhecido foi encontrado.\n"
                                        "Instale o gerenciador do fabricante e use 'Procurar…' "
                                        "para apontar a biblioteca."));
        return;
    }
    driver_field_->setText(qstr(*best));
    QStringList lines;
    for (const KnownDriver& driver : detect_drivers(drivers_)) {
        lines << QStringLiteral("• ") + qstr(driver.label) + QStringLiteral(": ") +
                     qstr(driver.path);
    }
    dialogs_.information(window(), QStringLiteral("Driver detectado"),
                         QStringLiteral("Driver selecionado:\n") + qstr(*best) +
                             QStringLiteral("\n\nDetectados:\n") + lines.join(QLatin1Char('\n')));
}

// Works in two stages: the checks and the token call come first, and the shown list changes only
// after the call has succeeded. The PIN field is only peeked at, so it can still be read when the
// configuration is saved.
void A3Panel::list_certificates() {
    const std::string driver = trim(driver_text());
    const SharedSecret pin = effective_a3_pin();
    // Tested before the PIN because the keypad question below needs a driver path to ask about.
    if (driver.empty()) {
        dialogs_.warning(window(), QStringLiteral("Aviso"),
                         QStringLiteral("Indique a biblioteca PKCS#11 do token."));
        return;
    }
    // A reader with its own keypad takes the PIN there: the field may stay empty.
    if (pin.str().empty() && !token_has_pin_pad(driver)) {
        dialogs_.warning(window(), QStringLiteral("Aviso"),
                         QStringLiteral("Informe o PIN do token para listar os certificados."));
        return;
    }

    // Filled apart from a3_certs_, so that a failed call leaves the previous certificates and the
    // drop-down as they were, still matching each other.
    std::vector<TokenCertificate> found;
    try {
        WindowSignerPrompts prompts(window(), dialogs_);
        found = signers_.list_token_certificates(driver, pin, prompts);
    } catch (const SignerError& e) {
        // A SignerError carries wording meant for the user and is shown as it is; other exceptions
        // get a sentence in front that says what failed.
        dialogs_.error(window(), QStringLiteral("Token A3"), qstr(e.user_message()));
        return;
    } catch (const std::exception& e) {
        dialogs_.error(window(), QStringLiteral("Token A3"),
                       QStringLiteral("Falha ao listar certificados: ") + qstr(e.what()));
        return;
    }

    a3_certs_ = std::move(found);
    cert_choice_->clear();
    // An empty token is a successful listing: the old entries are already gone, and with no
    // current index selected_cert_id gives the saved id again.
    if (a3_certs_.empty()) {
        cert_choice_->setCurrentIndex(-1);
        dialogs_.warning(
            window(), QStringLiteral("Token A3"),
            QStringLiteral("Nenhum certificado com chave privada encontrado no token."));
        return;
    }
    for (const TokenCertificate& cert : a3_certs_) {
        cert_choice_->addItem(entry_text(cert));
    }
    // From here on selected_cert_id answers with the entry chosen in the list and no longer with
    // the saved id.
    cert_choice_->setCurrentIndex(0);
}

std::string A3Panel::selected_cert_id() const {
    const int index = cert_choice_->currentIndex();
    // The sign is tested before the cast, since -1 would turn into a huge unsigned number. With
    // three certificates, index 2 gives the third one's id, while -1 gives the saved id.
    if (index >= 0 && static_cast<std::size_t>(index) < a3_certs_.size()) {
        return a3_certs_[static_cast<std::size_t>(index)].cert_id_hex;
    }
    return cfg_.cert.pkcs11_cert_id;
}

SharedSecret A3Panel::effective_a3_pin() const {
    return signers_.effective_token_pin(peek_field_secret(pin_field_));
}

// Emptying the field is the only difference from effective_a3_pin. A later call passes an empty
// text to the service, so take the PIN once and keep the result.
SharedSecret A3Panel::take_effective_a3_pin() {
    return signers_.effective_token_pin(take_field_secret(pin_field_));
}

// Only peeks at the PIN. Ask this before take_effective_a3_pin, because afterwards the service
// would compare with an empty field instead of what was typed.
bool A3Panel::a3_reload_needed(const std::string& driver, const std::string& cert_id) const {
    return signers_.token_reload_needed(driver, cert_id, peek_field_secret(pin_field_));
}

}  // namespace quorvel
