/*
 * Cleans, measures, shortens and formats text, working on bytes with no locale and no shared
 * state. A strict UTF-8 decoder sits under the validity checks and under clean_text, which looks
 * each code point up in sorted range tables and then drops it, turns it into a blank or copies it.
 * The counting and cutting functions decode nothing: they only tell bytes that start a character
 * from continuation bytes, so their counts are exact for well-formed text. Text from outside
 * therefore goes through clean_text before it is measured or cut.
 */
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace quorvel {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) noexcept {
    // s[i] is read without a check, so the caller must ensure i < s.size(). The cast matters where
    // char is signed: bytes from 0x80 up would otherwise be negative and pass the ASCII test.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    // The smallest code point that needs this many bytes. It exposes overlong forms: C0 80 has the
    // shape of a two-byte sequence but decodes to 0, below 0x80, and is refused.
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
        // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (i + len > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six low bits. For E2 80 A6, cp goes from 0x02 to 0x80 and
        // then to 0x2026.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bit patterns alone let through overlong forms, surrogates and values past U+10FFFF. When
    // this or an earlier check fails, cp may hold a partial value, so callers must test the length
    // before they use it.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

// A run of code points with both ends included; a single character has first equal to last.
struct Range {
    char32_t first;
    char32_t last;
};

template <std::size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t cp) noexcept {
    // Finds the first range that starts after cp, which leaves the one before it as the sole
    // candidate. This needs the table sorted and free of overlaps. In ZERO_WIDTH, 0x200C stops the
    // search at 0x202A, and the range before it, 0x200B to 0x200F, holds it; 0x2010 reaches the
    // same range but lies past its end.
    const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                       [](char32_t c, const Range& r) { return c < r.first; });
    return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

// The tables below come from the Unicode 15.0 data files (UnicodeData.txt, PropList.txt,
// DerivedCoreProperties.txt), sorted by first code point.

// Characters that draw nothing and take no room, removed: general category Cf (bidi controls,
// zero-width space and joiners, soft hyphen, byte-order mark, tags, ...) and the
// Default_Ignorable_Code_Point marks (variation selectors, combining grapheme joiner, Mongolian
// free variation selectors, Khmer inherent vowels). Removing rather than blanking them keeps
// words and emoji sequences whole.
constexpr Range ZERO_WIDTH[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xE0100, 0xE01EF},
};

// Characters that may draw as blanks, each turned into a blank: White_Space,
// Default_Ignorable_Code_Point (those not removed above: the Hangul fillers, which fonts draw as
// wide blanks, and the unassigned ones) and U+2800 BRAILLE PATTERN BLANK. A run of them could
// otherwise push the text after it onto a line of its own.
constexpr Range DRAWS_AS_BLANK[] = {
    {0x0009, 0x000D},   {0x0020, 0x0020},   {0x0085, 0x0085},   {0x00A0, 0x00A0},
    {0x115F, 0x1160},   {0x1680, 0x1680},   {0x2000, 0x200A},   {0x2028, 0x2029},
    {0x202F, 0x202F},   {0x205F, 0x205F},   {0x2065, 0x2065},   {0x2800, 0x2800},
    {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},
    {0xE0000, 0xE0000}, {0xE0002, 0xE001F}, {0xE0080, 0xE00FF}, {0xE01F0, 0xE0FFF},
};

// Nonspacing and enclosing marks (general categories Mn and Me): they draw over or under the
// character before them, so a stack of them reaches into the lines above and below. Spacing
// marks (Mc) take room of their own and are not counted.
constexpr Range COMBINING_MARKS[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},   {0x0730, 0x074A},
    {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x07FD, 0x07FD},   {0x0816, 0x0819},
    {0x081B, 0x0823},   {0x0825, 0x0827},   {0x0829, 0x082D},   {0x0859, 0x085B},
    {0x0898, 0x089F},   {0x08CA, 0x08E1},   {0x08E3, 0x0902},   {0x093A, 0x093A},
    {0x093C, 0x093C},   {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},
    {0x0962, 0x0963},   {0x0981, 0x0981},   {0x09BC, 0x09BC},   {0x09C1, 0x09C4},
    {0x09CD, 0x09CD},   {0x09E2, 0x09E3},   {0x09FE, 0x09FE},   {0x0A01, 0x0A02},
    {0x0A3C, 0x0A3C},   {0x0A41, 0x0A42},   {0x0A47, 0x0A48},   {0x0A4B, 0x0A4D},
    {0x0A51, 0x0A51},   {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A82},
    {0x0ABC, 0x0ABC},   {0x0AC1, 0x0AC5},   {0x0AC7, 0x0AC8},   {0x0ACD, 0x0ACD},
    {0x0AE2, 0x0AE3},   {0x0AFA, 0x0AFF},   {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},
    {0x0B3F, 0x0B3F},   {0x0B41, 0x0B44},   {0x0B4D, 0x0B4D},   {0x0B55, 0x0B56},
    {0x0B62, 0x0B63},   {0x0B82, 0x0B82},   {0x0BC0, 0x0BC0},   {0x0BCD, 0x0BCD},
    {0x0C00, 0x0C00},   {0x0C04, 0x0C04},   {0x0C3C, 0x0C3C},   {0x0C3E, 0x0C40},
    {0x0C46, 0x0C48},   {0x0C4A, 0x0C4D},   {0x0C55, 0x0C56},   {0x0C62, 0x0C63},
    {0x0C81, 0x0C81},   {0x0CBC, 0x0CBC},   {0x0CBF, 0x0CBF},   {0x0CC6, 0x0CC6},
    {0x0CCC, 0x0CCD},   {0x0CE2, 0x0CE3},   {0x0D00, 0x0D01},   {0x0D3B, 0x0D3C},
    {0x0D41, 0x0D44},   {0x0D4D, 0x0D4D},   {0x0D62, 0x0D63},   {0x0D81, 0x0D81},
    {0x0DCA, 0x0DCA},   {0x0DD2, 0x0DD4},   {0x0DD6, 0x0DD6},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},
    {0x0EC8, 0x0ECE},   {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},
    {0x0F39, 0x0F39},   {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},
    {0x0F8D, 0x0F97},   {0x0F99, 0x0FBC},   {0x0FC6, 0x0FC6},   {0x102D, 0x1030},
    {0x1032, 0x1037},   {0x1039, 0x103A},   {0x103D, 0x103E},   {0x1058, 0x1059},
    {0x105E, 0x1060},   {0x1071, 0x1074},   {0x1082, 0x1082},   {0x1085, 0x1086},
    {0x108D, 0x108D},   {0x109D, 0x109D},   {0x135D, 0x135F},   {0x1712, 0x1714},
    {0x1732, 0x1733},   {0x1752, 0x1753},   {0x1772, 0x1773},   {0x17B4, 0x17B5},
    {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},   {0x17DD, 0x17DD},
    {0x180B, 0x180D},   {0x180F, 0x180F},   {0x1885, 0x1886},   {0x18A9, 0x18A9},
    {0x1920, 0x1922},   {0x1927, 0x1928},   {0x1932, 0x1932},   {0x1939, 0x193B},
    {0x1A17, 0x1A18},   {0x1A1B, 0x1A1B},   {0x1A56, 0x1A56},   {0x1A58, 0x1A5E},
    {0x1A60, 0x1A60},   {0x1A62, 0x1A62},   {0x1A65, 0x1A6C},   {0x1A73, 0x1A7C},
    {0x1A7F, 0x1A7F},   {0x1AB0, 0x1ACE},   {0x1B00, 0x1B03},   {0x1B34, 0x1B34},
    {0x1B36, 0x1B3A},   {0x1B3C, 0x1B3C},   {0x1B42, 0x1B42},   {0x1B6B, 0x1B73},
    {0x1B80, 0x1B81},   {0x1BA2, 0x1BA5},   {0x1BA8, 0x1BA9},   {0x1BAB, 0x1BAD},
    {0x1BE6, 0x1BE6},   {0x1BE8, 0x1BE9},   {0x1BED, 0x1BED},   {0x1BEF, 0x1BF1},
    {0x1C2C, 0x1C33},   {0x1C36, 0x1C37},   {0x1CD0, 0x1CD2},   {0x1CD4, 0x1CE0},
    {0x1CE2, 0x1CE8},   {0x1CED, 0x1CED},   {0x1CF4, 0x1CF4},   {0x1CF8, 0x1CF9},
    {0x1DC0, 0x1DFF},   {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2D7F, 0x2D7F},
    {0x2DE0, 0x2DFF},   {0x302A, 0x302D},   {0x3099, 0x309A},   {0xA66F, 0xA672},
    {0xA674, 0xA67D},   {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},   {0xA802, 0xA802},
    {0xA806, 0xA806},   {0xA80B, 0xA80B},   {0xA825, 0xA826},   {0xA82C, 0xA82C},
    {0xA8C4, 0xA8C5},   {0xA8E0, 0xA8F1},   {0xA8FF, 0xA8FF},   {0xA926, 0xA92D},
    {0xA947, 0xA951},   {0xA980, 0xA982},   {0xA9B3, 0xA9B3},   {0xA9B6, 0xA9B9},
    {0xA9BC, 0xA9BD},   {0xA9E5, 0xA9E5},   {0xAA29, 0xAA2E},   {0xAA31, 0xAA32},
    {0xAA35, 0xAA36},   {0xAA43, 0xAA43},   {0xAA4C, 0xAA4C},   {0xAA7C, 0xAA7C},
    {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},   {0xAABE, 0xAABF},
    {0xAAC1, 0xAAC1},   {0xAAEC, 0xAAED},   {0xAAF6, 0xAAF6},   {0xABE5, 0xABE5},
    {0xABE8, 0xABE8},   {0xABED, 0xABED},   {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0x101FD, 0x101FD}, {0x102E0, 0x102E0}, {0x10376, 0x1037A},
    {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A},
    {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27}, {0x10EAB, 0x10EAC},
    {0x10EFD, 0x10EFF}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85}, {0x11001, 0x11001},
    {0x11038, 0x11046}, {0x11070, 0x11070}, {0x11073, 0x11074}, {0x1107F, 0x11081},
    {0x110B3, 0x110B6}, {0x110B9, 0x110BA}, {0x110C2, 0x110C2}, {0x11100, 0x11102},
    {0x11127, 0x1112B}, {0x1112D, 0x11134}, {0x11173, 0x11173}, {0x11180, 0x11181},
    {0x111B6, 0x111BE}, {0x111C9, 0x111CC}, {0x111CF, 0x111CF}, {0x1122F, 0x11231},
    {0x11234, 0x11234}, {0x11236, 0x11237}, {0x1123E, 0x1123E}, {0x11241, 0x11241},
    {0x112DF, 0x112DF}, {0x112E3, 0x112EA}, {0x11300, 0x11301}, {0x1133B, 0x1133C},
    {0x11340, 0x11340}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11438, 0x1143F},
    {0x11442, 0x11444}, {0x11446, 0x11446}, {0x1145E, 0x1145E}, {0x114B3, 0x114B8},
    {0x114BA, 0x114BA}, {0x114BF, 0x114C0}, {0x114C2, 0x114C3}, {0x115B2, 0x115B5},
    {0x115BC, 0x115BD}, {0x115BF, 0x115C0}, {0x115DC, 0x115DD}, {0x11633, 0x1163A},
    {0x1163D, 0x1163D}, {0x1163F, 0x11640}, {0x116AB, 0x116AB}, {0x116AD, 0x116AD},
    {0x116B0, 0x116B5}, {0x116B7, 0x116B7}, {0x1171D, 0x1171F}, {0x11722, 0x11725},
    {0x11727, 0x1172B}, {0x1182F, 0x11837}, {0x11839, 0x1183A}, {0x1193B, 0x1193C},
    {0x1193E, 0x1193E}, {0x11943, 0x11943}, {0x119D4, 0x119D7}, {0x119DA, 0x119DB},
    {0x119E0, 0x119E0}, {0x11A01, 0x11A0A}, {0x11A33, 0x11A38}, {0x11A3B, 0x11A3E},
    {0x11A47, 0x11A47}, {0x11A51, 0x11A56}, {0x11A59, 0x11A5B}, {0x11A8A, 0x11A96},
    {0x11A98, 0x11A99}, {0x11C30, 0x11C36}, {0x11C38, 0x11C3D}, {0x11C3F, 0x11C3F},
    {0x11C92, 0x11CA7}, {0x11CAA, 0x11CB0}, {0x11CB2, 0x11CB3}, {0x11CB5, 0x11CB6},
    {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D45},
    {0x11D47, 0x11D47}, {0x11D90, 0x11D91}, {0x11D95, 0x11D95}, {0x11D97, 0x11D97},
    {0x11EF3, 0x11EF4}, {0x11F00, 0x11F01}, {0x11F36, 0x11F3A}, {0x11F40, 0x11F40},
    {0x11F42, 0x11F42}, {0x13440, 0x13440}, {0x13447, 0x13455}, {0x16AF0, 0x16AF4},
    {0x16B30, 0x16B36}, {0x16F4F, 0x16F4F}, {0x16F8F, 0x16F92}, {0x16FE4, 0x16FE4},
    {0x1BC9D, 0x1BC9E}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1D167, 0x1D169},
    {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244},
    {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75}, {0x1DA84, 0x1DA84},
    {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018},
    {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E08F, 0x1E08F},
    {0x1E130, 0x1E136}, {0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF}, {0x1E4EC, 0x1E4EF},
    {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A}, {0xE0100, 0xE01EF},
};

// Control characters (Cc) show as blanks at most.
bool is_control(char32_t cp) noexcept {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool is_zero_width(char32_t cp) noexcept {
    // 0xAD is the first entry of the table, so plain ASCII skips the search. Adding an earlier
    // range means lowering this bound as well.
    return cp >= 0xAD && in_ranges(ZERO_WIDTH, cp);
}

bool is_blank(char32_t cp) noexcept {
    return is_control(cp) || in_ranges(DRAWS_AS_BLANK, cp);
}

bool is_combining_mark(char32_t cp) noexcept {
    // The same shortcut as in is_zero_width: the bound must equal the table's first code point, or
    // lie below it.
    return cp >= 0x300 && in_ranges(COMBINING_MARKS, cp);
}

bool is_space(char c) noexcept {
    // Compares single ASCII bytes, so no byte of a longer UTF-8 character can match and the locale
    // plays no part. Wider blanks such as the no-break space do not count here, unlike in
    // is_blank.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
    char32_t cp = 0;
    // The bounds check meets decode_utf8's precondition; an index at or past the end gives 0, just
    // as a malformed sequence does.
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
        // Steps over the whole sequence, so that its continuation bytes are not taken for the
        // start of another one.
        i += len;
    }
    // Empty input gets here without entering the loop and counts as valid.
    return true;
}

std::string clean_text(std::string_view value, std::size_t max_chars) {
    std::string out;
    // The reservation is capped because a very large input may be cut to a few characters; longer
    // output still grows as needed.
    out.reserve(value.size() < 1024 ? value.size() : 1024);
    // Code points written so far, not bytes; the blanks and replacement characters put in here
    // count too.
    std::size_t count = 0;
    // A blank is remembered, not written at once. That folds a run into one and drops blanks at
    // both ends, since a blank is written only when another character follows: "  a \n b  " gives
    // "a b".
    bool blank_pending = false;
    // Marks kept on the current base character: enough for Vietnamese or Indic text, too few
    // for a stack that draws over the lines around it.
    constexpr int MAX_MARKS = 2;
    int marks = 0;
    std::size_t i = 0;
    while (i < value.size() && count < max_chars) {
        char32_t cp = 0;
        const std::size_t len = decode_utf8(value, i, cp);
        const bool valid = len != 0;
        // These three bytes are U+FFFD in UTF-8, which stands in for a byte that does not decode.
        const std::string_view piece = valid ? value.substr(i, len) : "\xEF\xBF\xBD";
        // After a failure only one byte is skipped, so decoding picks up again at the next good
        // character. E2 82 41 gives two replacement characters and then "A".
        i += valid ? len : 1;
        // This test comes first because the tables overlap: variation selectors such as U+FE0F are
        // also listed as combining marks and must be removed, not kept as marks. Leaving marks
        // unchanged also stops an invisible character placed between marks from giving the stack a
        // fresh allowance.
        if (valid && is_zero_width(cp)) {
            continue;
        }
        if (valid && is_blank(cp)) {
            blank_pending = true;
            marks = 0;  // marks after it sit on the blank
            continue;
        }
        if (valid && is_combining_mark(cp)) {
            // Surplus marks are dropped without using up max_chars: a letter with five marks keeps
            // two and counts as three characters. Marks at the very start, with no base before
            // them, meet the same limit.
            if (marks == MAX_MARKS) {
                continue;
            }
            ++marks;
        } else {
            // Any other character is a new base, the replacement character included.
            marks = 0;
        }
        // With nothing written yet, the pending blank is a leading one and is forgotten below.
        if (blank_pending && count > 0) {
            // A blank is written only when the character after it fits too.
            if (count + 2 > max_chars) {
                // Stopping here keeps a blank off the end of the result: "a b" cut to 2 characters
                // gives "a", not "a" and a blank.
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

std::string sanitize_for_log(std::string_view value, std::size_t max_len) {
    // The limit applies to the cleaned text, so removed characters do not use it up. Line ends
    // have become blanks by then, which keeps the value on one log line.
    return clean_text(value, max_len);
}

std::size_t utf8_length(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char c : text) {
        // Continuation bytes have the form 10xxxxxx; counting the others counts characters, so "é"
        // (C3 A9) is 1.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::string shorten_middle(std::string_view text, std::size_t max_chars) {
    const std::size_t length = utf8_length(text);
    // A limit below 3 cannot hold a start, the "…" and an end, so the text is then returned whole.
    if (length <= max_chars || max_chars < 3) {
        return std::string(text);
    }
    // The end keeps as many characters as the start, but never fewer than the extension needs.
    const std::size_t room = max_chars - 1;  // one character goes to the "…"
    // With max_chars 10, room is 9 and the even split is a head of 5 and a tail of 4. For
    // "relatorio_final.docx" the extension needs 5, so the tail becomes 5 and the head 4, giving
    // "rela….docx".
    std::size_t tail = room / 2;
    // A dot is one ASCII byte that never occurs inside a longer UTF-8 character, so a byte search
    // is enough.
    const std::size_t dot = text.rfind('.');
    if (dot != std::string_view::npos) {
        const std::size_t extension = utf8_length(text.substr(dot));
        // The upper limit leaves at least one character for the head. A longer "extension", as
        // when the last dot stands near the start of a long name, is ignored and the even split
        // stays.
        if (extension > tail && extension <= room - 1) {
            tail = extension;
        }
    }
    // Head and tail add up to max_chars - 1, which is less than the length, so the two pieces
    // cannot overlap.
    const std::size_t head = room - tail;
    const std::string start = utf8_head(text, head);
    std::size_t tail_begin = text.size();
    // Walks back from the end and counts a character when it reaches its first byte, so tail_begin
    // stops on a character boundary.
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
    // EB is enough for a 64-bit count, whose largest value shows as "18,4 EB".
    static constexpr const char* UNITS[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    // Tenths of the unit, rounded half up; a value that rounds to 1000 moves to the next unit.
    unsigned long long unit = 1000;
    std::size_t index = 0;
    unsigned long long tenths = 0;
    for (;;) {
        // Whole units and remainder are scaled apart because bytes * 10 could overflow; the
        // remainder is below unit, at most 10^18, so ten times it still fits in 64 bits. For 12500
        // this gives 120 + (5000 + 500) / 1000 = 125, shown as "12,5 kB".
        tenths = (bytes / unit) * 10 + ((bytes % unit) * 10 + unit / 2) / unit;
        // 10000 tenths are 1000 units: 999950 bytes round to 10000 tenths of a kB, so the loop
        // goes on and gives "1,0 MB". The second test keeps index inside UNITS.
        if (tenths < 10000 || index + 1 == std::size(UNITS)) {
            break;
        }
        unit *= 1000;
        ++index;
    }
    // Whole part and decimal are written as integers around a literal comma, so the result does
    // not depend on the locale.
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + UNITS[index];
}

std::string utf8_head(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool starts_character = (byte & 0xC0) != 0x80;
        if (starts_character) {
            // The cut falls where the character after the last wanted one starts, so the
            // continuation bytes of the last one are kept. A count of 0 gives an empty string.
            if (seen == count) {
                return std::string(text.substr(0, i));
            }
            ++seen;
        }
    }
    // Reached when the text has no more than count characters.
    return std::string(text);
}

std::string ascii_lower(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        // Bytes from 0x80 up fall outside this range, so UTF-8 text stays intact and accented
        // capitals keep their case.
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
    // For text that is all white space, begin has already met end, the second loop does not run
    // and the result is empty.
    return std::string(value.substr(begin, end - begin));
}

}  // namespace quorvel
