#pragma once

#include "core/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::base64 {

// Length of the padded base64 text of `size` bytes.
constexpr std::size_t encoded_size(std::size_t size) {
    return (size + 2) / 3 * 4;
}

// Writes the padded base64 text (standard alphabet, no line breaks) of `data` to `out`, which must
// have room for encoded_size(data.size()) characters. Uses the AVX2 path where the processor has
// it, OpenSSL's encoder for the rest.
void encode_to(ByteView data, char* out);

// The same with OpenSSL's encoder alone (the benchmark's baseline for the AVX2 path).
void encode_portable(ByteView data, char* out);

// Appends the base64 text of `data` to `out`.
void append(std::string& out, ByteView data);
std::string encode(ByteView data);

// Strict decoder fed in pieces: only the standard alphabet, "=" padding required, nothing after
// the padding, no blanks or line breaks. After the first fault it ignores further input.
class StrictDecoder {
public:
    // Decodes `text` and appends the bytes to `out`; returns false once the text is not base64.
    bool feed(std::string_view text, Bytes& out);
    // True when the whole text fed was non-empty, complete, strict base64.
    bool finish() const { return ok_ && count_ == 0 && seen_ > 0; }
    bool ok() const { return ok_; }
    // How far feed() may grow `out` for a text of `text_size` characters (it shrinks back to the
    // bytes decoded).
    static constexpr std::size_t room_for(std::size_t text_size) {
        return (text_size + 4) / 4 * 3 + 3;
    }

private:
    bool take(unsigned char ch, std::uint8_t*& out);

    bool ok_ = true;
    bool padded_ = false;        // a quantum with "=" has ended the text
    std::uint8_t quad_[4] = {};  // the six-bit values of the quantum being read
    int count_ = 0;              // characters of that quantum read so far
    int pad_ = 0;                // "=" characters within it
    std::size_t seen_ = 0;
};

// Decodes a complete strict base64 text; false (and `out` unspecified) when it is not one or empty.
bool decode_strict(std::string_view text, Bytes& out);

}  // namespace quorvel::base64
