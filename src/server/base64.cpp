#include "server/base64.hpp"

#include <array>

namespace quorvel::base64 {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t INVALID = 0xFF;
constexpr std::uint8_t PAD = 0xFE;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = INVALID;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    table[static_cast<unsigned char>('=')] = PAD;
    return table;
}

constexpr std::array<std::uint8_t, 256> TABLE = make_table();

}  // namespace

void encode_to(ByteView data, char* out) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n >= 3) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
        out[0] = ALPHABET[(v >> 18) & 63];
        out[1] = ALPHABET[(v >> 12) & 63];
        out[2] = ALPHABET[(v >> 6) & 63];
        out[3] = ALPHABET[v & 63];
        p += 3;
        n -= 3;
        out += 4;
    }
    if (n > 0) {
        const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
        out[0] = ALPHABET[(v >> 18) & 63];
        out[1] = ALPHABET[(v >> 12) & 63];
        out[2] = n == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

void append(std::string& out, ByteView data) {
    const std::size_t old = out.size();
    out.resize(old + encoded_size(data.size()));
    encode_to(data, out.data() + old);
}

std::string encode(ByteView data) {
    std::string out;
    append(out, data);
    return out;
}

bool StrictDecoder::take(unsigned char ch, std::uint8_t*& out) {
    const std::uint8_t v = TABLE[ch];
    if (padded_ || v == INVALID || (v == PAD && count_ < 2) || (v != PAD && pad_ > 0)) {
        return false;
    }
    if (v == PAD) {
        ++pad_;
    } else {
        quad_[count_] = v;
    }
    if (++count_ == 4) {
        const std::uint32_t bits = (std::uint32_t{quad_[0]} << 18) |
                                   (std::uint32_t{quad_[1]} << 12) |
                                   (pad_ < 2 ? std::uint32_t{quad_[2]} << 6 : 0) |
                                   (pad_ < 1 ? std::uint32_t{quad_[3]} : 0);
        *out++ = static_cast<std::uint8_t>(bits >> 16);
        if (pad_ < 2) *out++ = static_cast<std::uint8_t>(bits >> 8);
        if (pad_ < 1) *out++ = static_cast<std::uint8_t>(bits);
        padded_ = pad_ > 0;
        count_ = 0;
        pad_ = 0;
    }
    return true;
}

bool StrictDecoder::feed(std::string_view text, Bytes& out) {
    if (!ok_ || text.empty()) {
        return ok_;
    }
    seen_ += text.size();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    const std::size_t base = out.size();
    out.resize(base + (n + 4) / 4 * 3 + 3);
    std::uint8_t* o = out.data() + base;

    // Finish a quantum left open by the previous piece.
    while (ok_ && count_ > 0 && n > 0) {
        ok_ = take(*s++, o);
        --n;
    }
    // Whole quanta without padding: the bulk of a long document.
    while (ok_ && !padded_ && n >= 4) {
        const std::uint8_t a = TABLE[s[0]];
        const std::uint8_t b = TABLE[s[1]];
        const std::uint8_t c = TABLE[s[2]];
        const std::uint8_t d = TABLE[s[3]];
        if ((a | b | c | d) & 0xC0) {
            break;  // padding or a fault: the careful path below decides
        }
        const std::uint32_t bits = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                                   (std::uint32_t{c} << 6) | d;
        o[0] = static_cast<std::uint8_t>(bits >> 16);
        o[1] = static_cast<std::uint8_t>(bits >> 8);
        o[2] = static_cast<std::uint8_t>(bits);
        o += 3;
        s += 4;
        n -= 4;
    }
    // The final quantum, a fault, or a quantum that the next piece completes.
    while (ok_ && n > 0) {
        ok_ = take(*s++, o);
        --n;
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return ok_;
}

bool decode_strict(std::string_view text, Bytes& out) {
    StrictDecoder decoder;
    out.clear();
    out.reserve(text.size() / 4 * 3);
    decoder.feed(text, out);
    return decoder.finish();
}

}  // namespace quorvel::base64
