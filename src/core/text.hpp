#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0 when the bytes
// there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept;

// Text that came from outside (a page, a file, a certificate), made fit to show to a person or
// to write to the log: characters that draw nothing (general category Cf, among them every bidi
// control and the zero-width characters, and the default-ignorable marks such as variation
// selectors) are removed; control characters and every character that may draw as a blank
// (White_Space, the other Default_Ignorable_Code_Point characters such as the Hangul fillers,
// U+2800 braille blank) become blanks; runs of blanks become one, and none is left at either
// end. A base character keeps at most two nonspacing or enclosing marks. At most max_chars
// characters (code points) are kept. Invalid UTF-8 bytes become U+FFFD each, so the result is
// always valid UTF-8.
std::string clean_text(std::string_view value,
                       std::size_t max_chars = static_cast<std::size_t>(-1));

// The cleaned text of a value written to the log: clean_text, first max_len characters.
std::string sanitize_for_log(std::string_view value, std::size_t max_len = 200);

// A document name made short enough for the screen: at most max_chars characters, the middle
// replaced by "…", so that the start of the name and its extension stay visible.
std::string shorten_middle(std::string_view text, std::size_t max_chars = 120);

// Number of characters (code points) of UTF-8 text.
std::size_t utf8_length(std::string_view text) noexcept;

// A size in bytes as Brazilians write it: "532 bytes", "1 byte", "12,5 kB", "1,2 MB", "3,0 GB"
// (decimal units, one decimal after a comma).
std::string format_size_pt_br(unsigned long long bytes);

// The first `count` characters (code points) of UTF-8 text, for the shortened copies that log
// lines carry. A character is never cut in the middle.
std::string utf8_head(std::string_view text, std::size_t count);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view value);

// Copy without surrounding white space (blank, tab, line ends, vertical tab, form feed).
std::string trim(std::string_view value);

}  // namespace quorvel
