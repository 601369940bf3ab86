#include "gui/gui_support.hpp"

#include "core/logging.hpp"

#include <QByteArray>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QWidget>

#include <string.h>

#include <cstdio>
#include <string_view>

namespace quorvel {

void wipe_text(QString& text) noexcept {
    // data() on a shared buffer would make a copy and overwrite only that.
    if (text.isDetached() && !text.isEmpty()) {
        explicit_bzero(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    text = QString();
}

void wipe_bytes(QByteArray& bytes) noexcept {
    if (bytes.isDetached() && !bytes.isEmpty()) {
        explicit_bzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    }
    bytes = QByteArray();
}

SharedSecret take_secret_text(QString& text) {
    QByteArray utf8 = text.toUtf8();
    SharedSecret secret(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    wipe_bytes(utf8);
    wipe_text(text);
    return secret;
}

SharedSecret take_field_secret(QLineEdit* field) {
    // The copy shares the field's buffer; once the field holds an empty text (setText also drops
    // the undo history) this copy is the buffer's only holder and can overwrite it.
    QString text = field->text();
    field->setText(QString());
    return take_secret_text(text);
}

SharedSecret peek_field_secret(const QLineEdit* field) {
    const QString text = field->text();
    QByteArray utf8 = text.toUtf8();
    SharedSecret secret(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    wipe_bytes(utf8);
    return secret;
}

QLabel* left_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // These labels carry certificate fields and file names: never read as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

void set_text_colour(QWidget* widget, const char* colour_name) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(QLatin1String(colour_name)));
    palette.setColor(QPalette::Text, QColor(QLatin1String(colour_name)));
    widget->setPalette(palette);
}

void clear_text_colour(QWidget* widget) {
    widget->setPalette(QPalette());
}

void report_handler_failure(std::string_view handler, const std::exception_ptr& failure) noexcept {
    try {
        std::string text = "Exception in GUI event handler ";
        text += handler;
        text += ":\n";
        text += logging::format_trace(failure);
        text += "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        std::fputs("Exception in GUI event handler\n", stderr);
    }
}

}  // namespace quorvel
