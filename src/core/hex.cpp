#include "core/hex.hpp"

namespace quorvel {
namespace {

std::string encode(ByteView bytes, char separator, const char* digits) {
    std::string out;
    out.reserve(bytes.size() * (separator ? 3 : 2));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (separator && i > 0) {
            out.push_back(separator);
        }
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string to_hex(ByteView bytes, char separator) {
    return encode(bytes, separator, "0123456789abcdef");
}

std::string to_hex_upper(ByteView bytes, char separator) {
    return encode(bytes, separator, "0123456789ABCDEF");
}

std::optional<Bytes> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

}  // namespace quorvel
