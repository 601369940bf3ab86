#include "gui/tab_sign_file.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "core/time_text.hpp"
#include "crypto/cades_sign.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"
#include "gui/scrollable.hpp"
#include "state/agent_state.hpp"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <ctime>
#include <filesystem>
#include <system_error>

namespace quorvel {
namespace fs = std::filesystem;

namespace {

const char* const LOGGER = "quorvel.gui.tab_sign_file";

QLabel* grey_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    set_text_tone(label, TextTone::muted);
    return label;
}

}  // namespace

std::string p7s_output_name(const std::string& source_path) {
    return fs::path(source_path).filename().string() + ".p7s";
}

SignFileTab::SignFileTab(QWidget* parent, AgentState& cfg, Dialogs& dialogs)
    : QWidget(parent), cfg_(cfg), dialogs_(dialogs) {
    QVBoxLayout* content = make_scrolling_content(this);

    auto* frame = new QGroupBox(QStringLiteral(" Assinatura CAdES (attached) "));
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(8, 8, 8, 8);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(0, 1);
    int row = 0;
    auto add_row = [&](auto* item, Qt::Alignment align, int space_above, int space_below) {
        if (space_above > 0) {
            grid->addItem(new QSpacerItem(0, space_above), row++, 0, 1, 2);
        }
        if constexpr (std::is_base_of_v<QLayout, std::remove_pointer_t<decltype(item)>>) {
            grid->addLayout(item, row++, 0, 1, 2);
        } else {
            grid->addWidget(item, row++, 0, 1, 2, align);
        }
        if (space_below > 0) {
            grid->addItem(new QSpacerItem(0, space_below), row++, 0, 1, 2);
        }
    };

    add_row(new QLabel(QStringLiteral("Arquivo a assinar:"), frame), Qt::AlignLeft, 0, 4);
    auto* file_strip = new QHBoxLayout();
    file_strip->setSpacing(6);
    file_field_ = new QLineEdit(frame);
    file_strip->addWidget(file_field_, 1);
    browse_file_ = new QPushButton(QStringLiteral("Procurar…"), frame);
    file_strip->addWidget(browse_file_);
    add_row(file_strip, {}, 0, 12);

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
    auto* note = grey_label(
        QStringLiteral("O arquivo .p7s contém o documento original embutido (assinatura attached) "
                       "além da assinatura e certificados. Nome: original + sufixo .p7s (ex.: "
                       "documento.pdf → documento.pdf.p7s)."),
        frame);
    note->setWordWrap(true);
    note->setMaximumWidth(460);
    // No alignment: an aligned label would keep its narrow natural width and lose the lines that
    // wrapping adds; spanning the row lets the layout give it the height for its real width.
    add_row(note, Qt::Alignment(), 0, 8);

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
}

// The window, and the tab with it, may be destroyed while a chooser is open (quit); the fields
// are touched only if the tab is still there.
void SignFileTab::browse_file() {
    const QPointer<SignFileTab> alive(this);
    const auto path = dialogs_.open_file(window(), QStringLiteral("Arquivo a assinar"), QString());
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
    const auto log = logging::get(LOGGER);
    QWidget* parent = window();

    // 1. The active signer comes first: without it nothing else is checked.
    const auto signer = cfg_.active_signer();
    if (!signer) {
        log->warn("sign_file.validation certificate_not_loaded");
        dialogs_.error(parent, QStringLiteral("Certificado não disponível"),
                       QStringLiteral("Carregue um certificado (A1 ou A3) na aba Configuração "
                                      "antes de assinar."));
        return;
    }

    // 2-4. Both texts.
    const std::string source = trim(ustr(file_field_->text()));
    const std::string folder = trim(ustr(folder_field_->text()));
    if (source.empty()) {
        log->warn("sign_file.validation missing_input_file");
        dialogs_.warning(parent, QStringLiteral("Validação"),
                         QStringLiteral("Indique o arquivo a assinar."));
        return;
    }
    if (folder.empty()) {
        log->warn("sign_file.validation missing_output_dir");
        dialogs_.warning(parent, QStringLiteral("Validação"),
                         QStringLiteral("Indique a pasta de destino."));
        return;
    }

    // 5. The source must be an existing regular file.
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(source), ec)) {
        log->warn("sign_file.validation file_not_found path={}", source);
        dialogs_.error(parent, QStringLiteral("Erro"),
                       QStringLiteral("Arquivo não encontrado:\n") + qstr(source));
        return;
    }

    // 6. The destination folder, with any missing parents.
    ec.clear();
    fs::create_directories(fs::path(folder), ec);
    if (!ec && !fs::is_directory(fs::path(folder), ec) && !ec) {
        ec = std::make_error_code(std::errc::not_a_directory);
    }
    if (ec) {
        const std::string error = ec.message();
        log->warn("sign_file.os_error create_out_dir path={} err={}", folder, error);
        dialogs_.error(parent, QStringLiteral("Erro"),
                       QStringLiteral("Não foi possível criar ou aceder à pasta:\n") + qstr(error));
        return;
    }

    // 7. Read and sign.
    Bytes document;
    if (const std::error_code read_error = files::read_all(source, document)) {
        const std::string error = read_error.message();
        log->warn("sign_file.os_error read_source path={} err={}", source, error);
        dialogs_.error(parent, QStringLiteral("Erro"),
                       QStringLiteral("Não foi possível ler o arquivo:\n") + qstr(error));
        return;
    }
    log->info("sign_file.start path={} doc_bytes={}", source, document.size());
    std::pair<Bytes, SigningInstant> signed_result;
    try {
        signed_result = sign_bytes_cades_attached(document, signer);
    } catch (const SignerError& e) {
        dialogs_.error(parent, QStringLiteral("Assinatura"), qstr(e.user_message()));
        log->warn("sign_file.gui_error {}", e.error_code());
        return;
    }

    // 8. Write "<name>.p7s" into the folder, replacing a file of that name.
    const std::string output_name = p7s_output_name(source);
    const std::string output_path = (fs::path(folder) / output_name).string();
    if (const std::error_code write_error = files::write_all(output_path, signed_result.first)) {
        const std::string error = write_error.message();
        log->warn("sign_file.os_error write_p7s path={} err={}", output_path, error);
        dialogs_.error(
            parent, QStringLiteral("Erro"),
            QStringLiteral("Não foi possível gravar %1:\n%2").arg(qstr(output_path), qstr(error)));
        return;
    }

    // 9-10. Statistics, then the user.
    cfg_.stats.record_sign(output_name, stats_local_text(signed_result.second), true);
    log->info("sign_file.saved path={}", output_path);
    dialogs_.information(parent, QStringLiteral("Assinatura"),
                         QStringLiteral("Arquivo guardado:\n") + qstr(output_path));
}

}  // namespace quorvel
