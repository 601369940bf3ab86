#include "gui/gui_support.hpp"

#include "core/logging.hpp"

#include <QColor>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <cstdio>

namespace quorvel {

std::string utf8_head(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool starts_character = (byte & 0xC0) != 0x80;
        if (starts_character) {
            if (seen == count) {
                return std::string(text.substr(0, i));
            }
            ++seen;
        }
    }
    return std::string(text);
}

QLabel* left_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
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
