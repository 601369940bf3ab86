/*
 * Draws lines of text in a white, thinly bordered box and packs the result as a PDF form XObject.
 * mark_form_object wraps the stream from mark_content, which converts the lines to Latin-1, has
 * mark_font_size fit them to the box and writes the drawing operators. Conversion comes first
 * because measuring and escaping both work on one byte per character.
 */
#include "pdf/pdf_appearance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace quorvel::pdf_detail {

namespace {

// Helvetica's advance widths (thousandths of the size) for the printable ASCII characters 32 to
// 126, from the font's metrics.
constexpr std::array<short, 95> ASCII_WIDTHS = {
    278,  278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,  // ' '../
    556,  556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,  // 0..?
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // @..O
    667,  778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,  // P.._
    333,  556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,  // `..o
    556,  556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584,       // p..~
};

// Accented Latin-1 letters are as wide as their base letter; the rest of the upper half is taken
// at the width of the widest common letters, which only makes the fitted size smaller.
int latin1_width(unsigned char c) {
    if (c >= 32 && c <= 126) {
        return ASCII_WIDTHS[c - 32];
    }
    // One base character for each byte from 0xC0 to 0xFF, so the string must keep its 64
    // characters. For 0xE7 (ç) the index is 39, which holds c, 500 wide. The * and / mark the
    // multiplication and division signs, which have no base letter and get 584.
    static constexpr std::string_view upper_bases =
        "AAAAAAECEEEEIIIIDNOOOOO*OUUUUYPsaaaaaaeceeeeiiiidnooooo/ouuuuypy";
    if (c >= 0xC0) {
        const char base = upper_bases[c - 0xC0];
        if (base >= 32 && base <= 126 && base != '*' && base != '/') {
            return ASCII_WIDTHS[static_cast<unsigned char>(base) - 32];
        }
        return 584;
    }
    return 778;
}

std::string escaped_literal(std::string_view latin1) {
    std::string out = "(";
    for (const char c : latin1) {
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
        }
        // The cast matters where char is signed: 0xE9 would be negative there and turn into a
        // blank.
        if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
            continue;
        }
        out += c;
    }
    out += ')';
    return out;
}

}  // namespace

std::string latin1_from_utf8(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        int length = (lead & 0xE0) == 0xC0   ? 2
                     : (lead & 0xF0) == 0xE0 ? 3
                     : (lead & 0xF8) == 0xF0 ? 4
                                             : 1;
        if (length == 2 && i + 1 < utf8.size() &&
            (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            // For é, bytes C3 A9, this is (0x03 << 6) | 0x29 = 0xE9. Results outside 0xA0 to 0xFF
            // become a question mark.
            const unsigned value =
                ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            out += value >= 0xA0 && value <= 0xFF ? static_cast<char>(value) : '?';
        } else {
            out += '?';
        }
        // Skip the continuation bytes of whatever sequence this was.
        std::size_t next = i + 1;
        // Stops at the first byte that is no continuation, so a sequence cut short does not
        // swallow the character after it: E2 41 gives "?A".
        while (next < utf8.size() && next < i + static_cast<std::size_t>(length) &&
               (static_cast<unsigned char>(utf8[next]) & 0xC0) == 0x80) {
            ++next;
        }
        i = next;
    }
    return out;
}

double helvetica_width(std::string_view latin1) {
    double total = 0;
    for (const char c : latin1) {
        total += latin1_width(static_cast<unsigned char>(c));
    }
    return total / 1000.0;
}

// Lines are 1.2 sizes apart, with a margin of a quarter size and the border's width around.
double mark_font_size(const std::vector<std::string>& latin1_lines, double width, double height) {
    if (latin1_lines.empty()) {
        return MARK_MAX_FONT_SIZE;
    }
    double widest = 0;
    for (const auto& line : latin1_lines) {
        widest = std::max(widest, helvetica_width(line));
    }
    const double lines = static_cast<double>(latin1_lines.size());
    double size = MARK_MAX_FONT_SIZE;
    if (widest > 0) {
        size = std::min(size, (width - 2.0) / (widest + 0.5));
    }
    // Each bound solves box = size × factor + 2 for the size. In a box of 200 × 50 with three
    // lines, the widest 20 sizes long, the width allows 198 / 20.5 = 9.66 and the height 48 / 3.9
    // = 12.3. Rounding down to tenths gives 9.6, which still fits, unless MARK_MAX_FONT_SIZE is
    // smaller.
    size = std::min(size, (height - 2.0) / (lines * 1.2 + 0.3));
    size = std::floor(size * 10.0) / 10.0;
    // The minimum wins even when the text does not fit; the clip in mark_content deals with that.
    return std::max(size, MARK_MIN_FONT_SIZE);
}

std::string pdf_number(double value) {
    if (!std::isfinite(value)) {
        return "0";
    }
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    std::string text = buffer;
    // The four decimals are written in full first, so whole zeros survive: 100.0000 becomes "100."
    // and then "100". A tiny negative value ends as "-0" and is returned as "0".
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') {
        text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

std::string mark_content(const std::vector<std::string>& utf8_lines, double width, double height) {
    std::vector<std::string> lines;
    for (const auto& line : utf8_lines) {
        lines.push_back(latin1_from_utf8(line));
    }
    const double size = mark_font_size(lines, width, height);
    const std::string w = pdf_number(width);
    const std::string h = pdf_number(height);
    std::string out;
    out += "q\n1 1 1 rg\n0 0 " + w + " " + h + " re f\n";
    // A stroke is centred on its path, so the inset of 0.25 keeps the 0.5 wide border inside the
    // box.
    out += "0.5 w 0 0 0 RG\n0.25 0.25 " + pdf_number(width - 0.5) + " " + pdf_number(height - 0.5) +
           " re S\n";
    // Text outside the box (at the smallest size) is clipped rather than drawn over the page.
    out += "0 0 " + w + " " + h + " re W n\n";
    out += "BT\n0 0 0 rg\n/F1 " + pdf_number(size) + " Tf\n" + pdf_number(size * 1.2) + " TL\n";
    // Td sets the first baseline, one size below the top margin: height 50 and size 10 give 50 - 1
    // - 2.5 - 10 = 36.5. Later lines move down with T* by the TL distance.
    const double top = height - 1.0 - size * 0.25 - size;
    out += pdf_number(1.0 + size * 0.25) + " " + pdf_number(top) + " Td\n";
    bool first = true;
    for (const auto& line : lines) {
        if (!first) {
            out += "T*\n";
        }
        first = false;
        out += escaped_literal(line) + " Tj\n";
    }
    out += "ET\nQ\n";
    return out;
}

std::string mark_form_object(const std::vector<std::string>& utf8_lines, double width,
                             double height) {
    const std::string content = mark_content(utf8_lines, width, height);
    // /Length counts the bytes of content alone, without the line break before endstream. The font
    // resource must keep the name /F1, which the content selects.
    return "<< /Type /XObject /Subtype /Form /BBox [0 0 " + pdf_number(width) + " " +
           pdf_number(height) +
           "] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
           "/Encoding /WinAnsiEncoding >> >> >> /Length " +
           std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

}  // namespace quorvel::pdf_detail
