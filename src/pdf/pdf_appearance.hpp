#pragma once

// The drawing of a visible signature mark: a form XObject's content, lines of text in Helvetica
// (one of the standard 14 fonts, WinAnsiEncoding) on a white box with a thin border.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::pdf_detail {

// The largest font size and the smallest a mark is drawn with.
inline constexpr double MARK_MAX_FONT_SIZE = 10.0;
inline constexpr double MARK_MIN_FONT_SIZE = 4.0;

// `utf8` in Latin-1 (WinAnsiEncoding agrees with it on every letter a Portuguese text uses);
// characters outside Latin-1 become '?'.
std::string latin1_from_utf8(std::string_view utf8);

// The advance width of `latin1` in Helvetica at 1 pt.
double helvetica_width(std::string_view latin1);

// The font size the lines are drawn with in a box of `width` × `height` points: the largest up
// to MARK_MAX_FONT_SIZE at which every line fits, never below MARK_MIN_FONT_SIZE (then clipped).
double mark_font_size(const std::vector<std::string>& latin1_lines, double width, double height);

// The content stream of the mark; the form's resources name Helvetica /F1.
std::string mark_content(const std::vector<std::string>& utf8_lines, double width, double height);

// The whole form XObject's dictionary and stream, as an indirect object's body.
std::string mark_form_object(const std::vector<std::string>& utf8_lines, double width,
                             double height);

// A number for PDF syntax: at most 4 decimals, no exponent.
std::string pdf_number(double value);

}  // namespace quorvel::pdf_detail
