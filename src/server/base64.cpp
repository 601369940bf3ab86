#include "server/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVEL_BASE64_AVX2 1
#endif

namespace quorvel::base64 {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t INVALID = 0xFF;
constexpr std::uint8_t PAD = 0xFE;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = INVALID;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    table[static_cast<unsigned char>('=')] = PAD;
    return table;
}

constexpr std::array<std::uint8_t, 256> TABLE = make_table();

// The bulk decoder's tables: each character's six bits already shifted to their place in the
// 24-bit group, or a bit above the group for anything outside the alphabet ("=" included), so one
// OR of four lookups yields the group and one test finds a fault.
constexpr std::uint32_t NOT_ALPHABET = 0x01000000;

constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
    std::array<std::uint32_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const std::uint8_t v = TABLE[static_cast<std::size_t>(c)];
        table[static_cast<std::size_t>(c)] = v < 64 ? std::uint32_t{v} << shift : NOT_ALPHABET;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> D0 = make_shifted(18);
constexpr std::array<std::uint32_t, 256> D1 = make_shifted(12);
constexpr std::array<std::uint32_t, 256> D2 = make_shifted(6);
constexpr std::array<std::uint32_t, 256> D3 = make_shifted(0);

std::uint32_t quad(const unsigned char* s) {
    return D0[s[0]] | D1[s[1]] | D2[s[2]] | D3[s[3]];
}

void put3(std::uint8_t* o, std::uint32_t bits) {
    o[0] = static_cast<std::uint8_t>(bits >> 16);
    o[1] = static_cast<std::uint8_t>(bits >> 8);
    o[2] = static_cast<std::uint8_t>(bits);
}

#if QUORVEL_BASE64_AVX2
// 24 input bytes give 32 characters per step, all lanes at once: the bytes of each 3-byte group
// are spread over a 32-bit word, their four 6-bit fields moved into separate bytes with two
// multiplies, and each field turned into its character by adding the offset of its range
// (A-Z, a-z, 0-9, "+", "/"). Reads 32 bytes per step, so it stops while 32 remain; returns how
// many input bytes it encoded (a multiple of 24).
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* p, std::size_t n,
                                                        char* out) {
    // Word order 0,0,1,2 | 3,4,5,5: the low lane holds bytes 0-11 at 4-15, the high lane
    // bytes 12-23 at 0-11.
    const __m256i spread = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 5);
    // Per 32-bit word, the group's bytes b1, b0, b2, b1 (so each 16-bit half holds two fields).
    const __m256i groups = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i mask_ac = _mm256_set1_epi32(0x0FC0FC00);
    const __m256i shift_ac = _mm256_set1_epi32(0x04000040);
    const __m256i mask_bd = _mm256_set1_epi32(0x003F03F0);
    const __m256i shift_bd = _mm256_set1_epi32(0x01000010);
    // Offsets from a 6-bit value to its character, indexed by the value's range.
    const __m256i offsets =
        _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                         -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    std::size_t done = 0;
    while (n - done >= 32) {
        __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + done));
        in = _mm256_permutevar8x32_epi32(in, spread);
        in = _mm256_shuffle_epi8(in, groups);
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, mask_ac), shift_ac);
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, mask_bd), shift_bd);
        const __m256i values = _mm256_or_si256(ac, bd);
        // Range index: 0 for A-Z (0-25), 1 for a-z, 2-11 for digits, 12 for "+", 13 for "/".
        __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
        index = _mm256_sub_epi8(index, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
        const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
        done += 24;
        out += 32;
    }
    return done;
}

bool has_avx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

}  // namespace

void encode_portable(ByteView data, char* out) {
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    if (n == 0) {
        return;
    }
    // OpenSSL's encoder ends its output with a NUL. Every call but the last writes that NUL where
    // the next characters go; the last group (1 to 3 bytes) is encoded through a small buffer so
    // that nothing is written past the text.
    const std::size_t tail = n - (n - 1) / 3 * 3;
    std::size_t body = n - tail;
    constexpr std::size_t CHUNK = std::size_t{3} << 28;  // a multiple of 3 that fits an int
    while (body > 0) {
        const std::size_t part = std::min(body, CHUNK);
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), p, static_cast<int>(part));
        p += part;
        body -= part;
        out += part / 3 * 4;
    }
    unsigned char last[5];
    EVP_EncodeBlock(last, p, static_cast<int>(tail));
    std::memcpy(out, last, 4);
}

void encode_to(ByteView data, char* out) {
#if QUORVEL_BASE64_AVX2
    if (data.size() >= 32 && has_avx2()) {
        const std::size_t done = encode_avx2(data.data(), data.size(), out);
        data = data.subspan(done);
        out += done / 3 * 4;
    }
#endif
    encode_portable(data, out);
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
    out.resize(base + room_for(n));
    std::uint8_t* o = out.data() + base;

    // Finish a quantum left open by the previous piece.
    while (ok_ && count_ > 0 && n > 0) {
        ok_ = take(*s++, o);
        --n;
    }
    // Whole quanta without padding: the bulk of a long document. Two quanta per step go out as
    // one eight-byte store whose last two bytes the next step overwrites; at least eight more
    // characters follow, so those bytes stay inside the room made above.
    if (ok_ && !padded_) {
        while (n >= 16) {
            const std::uint32_t a = quad(s);
            const std::uint32_t b = quad(s + 4);
            if ((a | b) & NOT_ALPHABET) {
                break;  // padding or a fault: the careful path below decides
            }
            const std::uint64_t bytes =
                __builtin_bswap64((std::uint64_t{a} << 40) | (std::uint64_t{b} << 16));
            std::memcpy(o, &bytes, 8);
            o += 6;
            s += 8;
            n -= 8;
        }
        while (n >= 4) {
            const std::uint32_t a = quad(s);
            if (a & NOT_ALPHABET) {
                break;
            }
            put3(o, a);
            o += 3;
            s += 4;
            n -= 4;
        }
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
