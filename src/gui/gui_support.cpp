#include "gui/gui_support.hpp"

#include "core/logging.hpp"
#include "core/secret.hpp"

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace quorvel {

void wipe_text(QString& text) noexcept {
    // data() on a shared buffer would make a copy and overwrite only that.
    if (text.isDetached() && !text.isEmpty()) {
        secure_zero(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    }
    text = QString();
}

void wipe_bytes(QByteArray& bytes) noexcept {
    if (bytes.isDetached() && !bytes.isEmpty()) {
        secure_zero(bytes.data(), static_cast<std::size_t>(bytes.size()));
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

namespace {

double relative_luminance(const QColor& colour) {
    auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const QColor rgb = colour.toRgb();
    return 0.2126 * channel(rgb.redF()) + 0.7152 * channel(rgb.greenF()) +
           0.0722 * channel(rgb.blueF());
}

}  // namespace

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readable_colour(TextTone tone, const QColor& background) {
    // {for light windows, for dark windows}; each reaches 4.5:1 on the backgrounds of its kind
    // that desktop themes use (white to #d6d6d6, black to #4a4a4a).
    struct Shades {
        QRgb light_window;
        QRgb dark_window;
    };
    Shades shades{};
    switch (tone) {
        case TextTone::ok:
            shades = {0x1e6b24, 0x7ee08a};
            break;
        case TextTone::error:
            shades = {0xa8221b, 0xffaaa3};
            break;
        case TextTone::warning:
            shades = {0x8f4700, 0xffb65c};
            break;
        case TextTone::muted:
            shades = {0x595959, 0xc0c0c0};
            break;
    }
    const QColor on_light(shades.light_window);
    const QColor on_dark(shades.dark_window);
    return contrast_ratio(on_light, background) >= contrast_ratio(on_dark, background) ? on_light
                                                                                       : on_dark;
}

void set_text_tone(QWidget* widget, TextTone tone) {
    const QColor colour = readable_colour(tone, widget->palette().color(widget->backgroundRole()));
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

void use_fixed_pitch_font(QWidget* widget) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (!QFontInfo(font).fixedPitch()) {
        // The platform named a fixed-pitch font it does not have (Qt's offscreen platform on
        // Windows does): the first installed one instead, so that the columns still line up.
        const QStringList families = QFontDatabase::families();
        const auto fixed = std::find_if(families.begin(), families.end(), [](const QString& f) {
            return QFontDatabase::isFixedPitch(f);
        });
        if (fixed != families.end()) {
            font = QFont(*fixed);
        }
    }
    const QFont& current = widget->font();
    if (current.pointSizeF() > 0) {
        font.setPointSizeF(current.pointSizeF());
    } else {
        font.setPixelSize(current.pixelSize());
    }
    widget->setFont(font);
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
