#include "gui/gui_support.hpp"

#include "core/logging.hpp"

#include <QColor>
#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <cstdio>

namespace quorvel {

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
