#include "server/utf8_stream.hpp"

#include "core/text.hpp"

#include <cstdint>
#include <cstring>

namespace quorvel {
namespace {

// Length of the character a lead byte starts, or 1 for a byte that cannot start one.
std::size_t utf8_length(unsigned char lead) {
    return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

// Index of the first byte at or after `i` that is not ASCII, or `n`.
std::size_t skip_ascii(const char* p, std::size_t i, std::size_t n) {
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    // Four words per step: the compiler turns this into one vector test.
    for (std::uint64_t w[4]; i + 32 <= n; i += 32) {
        std::memcpy(w, p + i, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & HIGH) {
            break;
        }
    }
    for (std::uint64_t word; i + 8 <= n; i += 8) {
        std::memcpy(&word, p + i, 8);
        if (word & HIGH) {
            break;
        }
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) {
        ++i;
    }
    return i;
}

}  // namespace

bool Utf8Stream::feed(std::string_view piece) {
    if (!ok_) {
        return false;
    }
    const char* p = piece.data();
    const std::size_t n = piece.size();
    std::size_t i = 0;
    if (held_ > 0) {
        // Complete the character the previous piece ended inside. need_ is at most 4, but the
        // bound is written out: GCC 12 at -O3 cannot see it (-Wstringop-overflow).
        while (held_ < need_ && held_ < sizeof(partial_) && i < n) {
            partial_[held_++] = p[i++];
        }
        if (held_ < need_) {
            return true;
        }
        held_ = 0;
        if (!is_valid_utf8(std::string_view(partial_, need_))) {
            ok_ = false;
            return false;
        }
    }
    while (i < n) {
        i = skip_ascii(p, i, n);
        if (i == n) {
            break;
        }
        // One multi-byte character; its lead byte tells the length, the core check the rest.
        const std::size_t len = utf8_length(static_cast<unsigned char>(p[i]));
        if (len == 1) {
            ok_ = false;
            return false;
        }
        if (i + len > n) {
            // Cut by the end of the piece: judged once the rest has come.
            need_ = len;
            held_ = n - i;
            std::memcpy(partial_, p + i, held_);
            return true;
        }
        if (!is_valid_utf8(piece.substr(i, len))) {
            ok_ = false;
            return false;
        }
        i += len;
    }
    return true;
}

bool is_utf8_body(std::string_view text) {
    Utf8Stream stream;
    return stream.feed(text) && stream.finish();
}

}  // namespace quorvel
