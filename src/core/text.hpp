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

// Replaces each control character (U+0000–U+001F, U+007F–U+009F) by one blank and keeps the first
// max_len characters (code points). Invalid UTF-8 bytes count as one character each and become
// U+FFFD, so the result is always valid UTF-8.
std::string _sanitize_for_log(std::string_view value, std::size_t max_len = 200);

// The first `count` characters (code points) of UTF-8 text, for the shortened copies that log
// lines carry. A character is never cut in the middle.
std::string utf8_head(std::string_view text, std::size_t count);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view value);

// Copy without surrounding white space (blank, tab, line ends, vertical tab, form feed).
std::string trim(std::string_view value);

}  // namespace quorvel
