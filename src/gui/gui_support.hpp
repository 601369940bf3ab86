#pragma once

#include "core/secret.hpp"
#include "core/text.hpp"

#include <QString>

#include <exception>
#include <string>
#include <string_view>

class QByteArray;
class QColor;
class QLabel;
class QLineEdit;
class QWidget;

namespace quorvel {

inline QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string ustr(const QString& text) {
    return text.toUtf8().toStdString();
}

// Overwrites the characters of a text that held a password or a PIN, then empties it. A buffer
// that another holder (a widget) still shares is only let go: it cannot be written without
// making a copy, so the widget must let go of it first.
void wipe_text(QString& text) noexcept;
void wipe_bytes(QByteArray& bytes) noexcept;

// The characters of a password or PIN text in one wiped buffer; `text` and the UTF-8 copy made on
// the way are overwritten.
SharedSecret take_secret_text(QString& text);

// A masked field's text in one wiped buffer, leaving the field empty (its undo history too), so
// that the secret is kept in that buffer only.
SharedSecret take_field_secret(QLineEdit* field);
// A masked field's text in one wiped buffer, leaving the field as it is.
SharedSecret peek_field_secret(const QLineEdit* field);

// A plain-text label (markup in it is shown as typed) aligned to the left edge and centred
// vertically.
QLabel* left_label(const QString& text, QWidget* parent);

// Text colour by name ("green", "darkorange", ...), resolved by Qt's table of named colours.
void set_text_colour(QWidget* widget, const char* colour_name);
// Back to the colour the widget inherits.
void clear_text_colour(QWidget* widget);

// What a coloured status text says. Qt's named "green", "red", "orange" and "gray" fall below a
// 4.5:1 contrast ratio on the usual light grey window; each tone has a shade for light windows
// and one for dark windows, and the one that reads better on the widget's background is used.
enum class TextTone {
    ok,       // valid, active, succeeded
    error,    // expired, failed
    warning,  // needs attention
    muted,    // nothing to show
};
QColor readable_colour(TextTone tone, const QColor& background);
// Gives the widget the tone's shade for the background it is drawn on.
void set_text_tone(QWidget* widget, TextTone tone);
// The contrast ratio of two colours as WCAG 2 defines it: 1 (same luminance) to 21.
double contrast_ratio(const QColor& a, const QColor& b);

// The system's fixed-pitch font at the widget's own size: texts padded with blanks to put their
// values in one column line up only when every character has the same width.
void use_fixed_pitch_font(QWidget* widget);

// Writes an exception that escaped a GUI event handler to the standard error stream, the way a
// toolkit reports an unhandled failure of a callback; the event loop then goes on.
void report_handler_failure(std::string_view handler, const std::exception_ptr& failure) noexcept;

// Runs a GUI event handler. Qt cannot carry exceptions through its event loop, so a failure that
// the handler does not deal with itself is reported here instead of ending the program.
template <typename F>
void guard_event_handler(std::string_view handler, F&& body) noexcept {
    try {
        body();
    } catch (...) {
        report_handler_failure(handler, std::current_exception());
    }
}

}  // namespace quorvel
