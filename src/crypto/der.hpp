#pragma once

#include "core/bytes.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::der {

// Universal tags used by the signing engine (all single-byte, low tag numbers).
inline constexpr std::uint8_t INTEGER = 0x02;
inline constexpr std::uint8_t OCTET_STRING = 0x04;
inline constexpr std::uint8_t NULL_TAG = 0x05;
inline constexpr std::uint8_t OBJECT_IDENTIFIER = 0x06;
inline constexpr std::uint8_t UTC_TIME = 0x17;
inline constexpr std::uint8_t SEQUENCE = 0x30;
inline constexpr std::uint8_t SET = 0x31;

// Context-specific constructed tag [n], as used by EXPLICIT tagging and by IMPLICIT tagging of a
// constructed type (n < 31).
constexpr std::uint8_t context_tag(unsigned n) {
    return static_cast<std::uint8_t>(0xA0 | n);
}

// X.690 11.6 order of two encodings: octet-wise, the shorter one padded with zero octets.
bool der_less(ByteView a, ByteView b);

// A DER encoder in the manner of a fluent builder: start_sequence() ... end_cons(). Values are
// recorded as a tree and written only by get_contents(), into one buffer of the exact final size,
// so that a large value added by reference (add_*_ref) is copied exactly once. start_set() output
// is sorted as DER requires for SET OF.
class Encoder {
public:
    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    Encoder& start_sequence() { return start_cons(SEQUENCE, false); }
    Encoder& start_set() { return start_cons(SET, true); }
    // [n] EXPLICIT wrapper.
    Encoder& start_explicit(unsigned n) { return start_cons(context_tag(n), false); }
    // Any constructed tag; `sorted` orders the members by their encodings (SET OF semantics).
    Encoder& start_cons(std::uint8_t tag, bool sorted);
    Encoder& end_cons();

    Encoder& add_integer(std::uint64_t value);
    // A non-negative integer given as big-endian bytes; leading zeros are dropped, a 00 sign byte
    // is added when needed, and zero is the single byte 00.
    Encoder& add_unsigned_integer(ByteView big_endian);
    // Dotted decimal text, for example "1.2.840.113549.1.7.2"; throws InvalidValueError when it is
    // not a valid object identifier.
    Encoder& add_oid(std::string_view dotted);
    Encoder& add_null();
    Encoder& add_octet_string(ByteView value);
    // Like add_octet_string, but only the reference is kept: `value` must stay alive and unchanged
    // until get_contents() has returned.
    Encoder& add_octet_string_ref(ByteView value);
    // UTCTime YYMMDDHHMMSSZ; throws InvalidValueError outside the years 1950 to 2049.
    Encoder& add_utc_time(std::chrono::sys_seconds when);
    Encoder& add_primitive(std::uint8_t tag, ByteView content);
    // A value that is already a complete DER encoding (tag, length and contents), copied as is.
    Encoder& add_raw(ByteView encoded);
    // As add_raw, by reference (see add_octet_string_ref).
    Encoder& add_raw_ref(ByteView encoded);

    // The encoding of everything added at the top level. Every start_* must have been closed.
    Bytes get_contents() const;
    // The same encoding in two parts around the contents of the one value added by reference
    // whose bytes begin at `contents`: everything before them (that value's header included),
    // and everything after. The contents themselves are not copied. Throws std::logic_error when
    // no such value was added, or when it sits inside a SET.
    std::pair<Bytes, Bytes> get_contents_around(const std::uint8_t* contents) const;

private:
    struct Node {
        std::uint8_t tag = 0;
        bool constructed = false;
        bool sorted = false;
        bool raw = false;  // `content` is a whole TLV, written without a header
        Bytes owned;
        const std::uint8_t* ref_data = nullptr;  // set for values added by reference
        std::size_t ref_size = 0;
        std::vector<std::size_t> children;
    };

    std::size_t add_node(Node node);
    ByteView content_of(const Node& node) const;
    std::size_t encoded_size(std::size_t index, std::vector<std::size_t>& content_sizes) const;
    // Where write() puts bytes: `out`, until the contents at `split_at` are met; from there on
    // `after`, and those contents are left out.
    struct Output {
        Bytes* out;
        Bytes* after = nullptr;
        const std::uint8_t* split_at = nullptr;
    };
    void write(std::size_t index, const std::vector<std::size_t>& content_sizes,
               Output& output) const;
    void check_closed() const;

    std::vector<Node> nodes_;
    std::vector<std::size_t> top_level_;
    std::vector<std::size_t> open_;
};

// One decoded TLV: its tag, its contents and the whole encoding (header included).
struct Tlv {
    std::uint8_t tag = 0;
    ByteView content;
    ByteView encoded;
};

// A reader over a run of DER TLVs. It accepts definite lengths in their shortest form only and
// single-byte tags; anything else throws InvalidValueError.
class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}

    bool empty() const { return pos_ == data_.size(); }
    std::uint8_t peek_tag() const;
    Tlv next();
    // The next TLV, which must carry `tag`.
    Tlv next(std::uint8_t tag);
    // The next TLV if it carries `tag`; otherwise nothing is consumed.
    std::optional<Tlv> next_if(std::uint8_t tag);
    // Throws unless every byte has been read.
    void expect_end() const;

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// Dotted text of an encoded OBJECT IDENTIFIER's contents.
std::string oid_to_text(ByteView content);

}  // namespace quorvel::der
