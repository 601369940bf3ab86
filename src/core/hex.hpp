#pragma once

#include "core/bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Lower-case hexadecimal, two digits per byte, with `separator` between bytes when it is not 0.
std::string to_hex(ByteView bytes, char separator = 0);

// Upper-case hexadecimal, two digits per byte, with `separator` between bytes when it is not 0.
std::string to_hex_upper(ByteView bytes, char separator = 0);

// The bytes of a hexadecimal text (either case, no separators); nullopt when the text has an odd
// length or a character that is not a hexadecimal digit.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace quorvel
