#include "gui/a1_panel.hpp"

#include "core/text.hpp"
#include "gui/dialogs.hpp"
#include "gui/gui_support.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvel {

A1Panel::A1Panel(QWidget* parent, const std::string& saved_path, Dialogs& dialogs)
    : QWidget(parent), dialogs_(dialogs) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addSpacing(4);
    column->addWidget(left_label(QStringLiteral("Arquivo (.pfx / .p12):"), this));
    column->addSpacing(4);

    auto* path_row = new QHBoxLayout();
    path_row->setSpacing(6);
    pfx_path_ = new QLineEdit(qstr(saved_path), this);
    path_row->addWidget(pfx_path_, 1);
    browse_button_ = new QPushButton(QStringLiteral("Buscar…"), this);
    path_row->addWidget(browse_button_);
    column->addLayout(path_row);
    column->addSpacing(8);

    column->addSpacing(4);
    column->addWidget(left_label(QStringLiteral("Senha do certificado:"), this));
    column->addSpacing(4);
    pfx_password_ = new QLineEdit(this);
    pfx_password_->setEchoMode(QLineEdit::Password);
    column->addWidget(pfx_password_);
    column->addSpacing(4);

    connect(browse_button_, &QPushButton::clicked, this,
            [this] { guard_event_handler("browse_pfx", [this] { browse_pfx(); }); });
}

void A1Panel::browse_pfx() {
    // The window, and this panel with it, may be destroyed while the dialog is open (quit).
    const QPointer<A1Panel> alive(this);
    const auto path =
        dialogs_.open_file(window(), QStringLiteral("Selecionar certificado A1"),
                           QStringLiteral("Certificados A1 (*.pfx *.p12);;Todos os arquivos (*)"));
    if (alive && path) {
        pfx_path_->setText(*path);
    }
}

std::string A1Panel::path_text() const {
    return trim(ustr(pfx_path_->text()));
}

SharedSecret A1Panel::take_password() {
    return take_field_secret(pfx_password_);
}

}  // namespace quorvel
