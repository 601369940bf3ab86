#include "core/text.hpp"

#include <cstdint>
#include <iterator>

namespace quorvel {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

// Characters of general category Cf (Unicode 15): invisible characters that change how the text
// around them is shown (bidi controls, zero-width joiners and spaces, byte-order mark, ...).
bool is_invisible_format(char32_t cp) noexcept {
    struct Range {
        char32_t first;
        char32_t last;
    };
    static constexpr Range FORMAT[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    if (cp < 0x00AD) {
        return false;
    }
    for (const Range& range : FORMAT) {
        if (cp < range.first) {
            return false;
        }
        if (cp <= range.last) {
            return true;
        }
    }
    return false;
}

// Control characters (Cc), line and paragraph separators (Zl, Zp) and spaces (Zs): each shows as
// a blank at most.
bool is_blank(char32_t cp) noexcept {
    return cp <= 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
    char32_t cp = 0;
    return i < s.size() ? decode_utf8(s, i, cp) : 0;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path for runs of ASCII.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string clean_text(std::string_view value, std::size_t max_chars) {
    std::string out;
    out.reserve(value.size() < 1024 ? value.size() : 1024);
    std::size_t count = 0;
    bool blank_pending = false;
    std::size_t i = 0;
    while (i < value.size() && count < max_chars) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(value, i, cp);
        const bool valid = len != 0;
        const std::string_view piece = valid ? value.substr(i, len) : "\xEF\xBF\xBD";
        i += valid ? len : 1;
        if (valid && is_invisible_format(cp)) {
            continue;
        }
        if (valid && is_blank(cp)) {
            blank_pending = true;
            continue;
        }
        if (blank_pending && count > 0) {
            // A blank is written only when the character after it fits too.
            if (count + 2 > max_chars) {
                break;
            }
            out.push_back(' ');
            ++count;
        }
        blank_pending = false;
        out.append(piece);
        ++count;
    }
    return out;
}

std::string _sanitize_for_log(std::string_view value, std::size_t max_len) {
    return clean_text(value, max_len);
}

std::size_t utf8_length(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::string shorten_middle(std::string_view text, std::size_t max_chars) {
    const std::size_t length = utf8_length(text);
    if (length <= max_chars || max_chars < 3) {
        return std::string(text);
    }
    // The end keeps as many characters as the start, but never fewer than the extension needs.
    const std::size_t room = max_chars - 1;  // one character goes to the "…"
    std::size_t tail = room / 2;
    const std::size_t dot = text.rfind('.');
    if (dot != std::string_view::npos) {
        const std::size_t extension = utf8_length(text.substr(dot));
        if (extension > tail && extension <= room - 1) {
            tail = extension;
        }
    }
    const std::size_t head = room - tail;
    const std::string start = utf8_head(text, head);
    std::size_t tail_begin = text.size();
    for (std::size_t taken = 0; taken < tail && tail_begin > 0;) {
        --tail_begin;
        if ((static_cast<unsigned char>(text[tail_begin]) & 0xC0) != 0x80) {
            ++taken;
        }
    }
    return start + "\u2026" + std::string(text.substr(tail_begin));
}

std::string format_size_pt_br(unsigned long long bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    static constexpr const char* UNITS[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    // Tenths of the unit, rounded half up; a value that rounds to 1000 moves to the next unit.
    unsigned long long unit = 1000;
    std::size_t index = 0;
    unsigned long long tenths = 0;
    for (;;) {
        tenths = (bytes / unit) * 10 + ((bytes % unit) * 10 + unit / 2) / unit;
        if (tenths < 10000 || index + 1 == std::size(UNITS)) {
            break;
        }
        unit *= 1000;
        ++index;
    }
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + UNITS[index];
}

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

std::string ascii_lower(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string trim(std::string_view value) {
    std::size_t begin = 0;
    std::size_t end = value.size();
    while (begin < end && is_space(value[begin])) ++begin;
    while (end > begin && is_space(value[end - 1])) --end;
    return std::string(value.substr(begin, end - begin));
}

}  // namespace quorvel
