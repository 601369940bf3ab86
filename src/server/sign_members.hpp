#pragma once

// The members of a sign request that say what the signature produces ("format") and, for a PDF
// signature, the words, field, certification and mark it carries; read while the body is parsed,
// judged by the exchange once the body is whole.

#include "core/signature_format.hpp"
#include "pdf/pdf_signature.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// What the body said in one such member (its last occurrence).
enum class MemberState {
    absent,
    valid,
    invalid,   // a value of another type or shape
    too_long,  // a text longer than PDF_TEXT_RAW_LIMIT bytes
};

// How much of a "reason", "location" or "field_name" text is kept. Such a text may hold at most
// 200 characters once cleaned; even with two marks on every character and blanks that collapse,
// words of that length take far fewer bytes, so a longer text is refused as too long instead of
// being kept whole.
inline constexpr std::size_t PDF_TEXT_RAW_LIMIT = 8192;

// A text member: its text as the page sent it (not yet cleaned), when valid.
struct TextMember {
    MemberState state = MemberState::absent;
    std::string text;
};

// The "format" member: the format named, when valid (any other text or type is invalid).
struct FormatMember {
    MemberState state = MemberState::absent;
    SignatureFormat format = SignatureFormat::cades;
};

// The "certify" member: a boolean.
struct FlagMember {
    MemberState state = MemberState::absent;
    bool value = false;
};

// The "appearance" member: an object with "page" (an integer of at least 1), "x", "y", "width"
// and "height" (finite numbers, width and height above zero); other members are ignored.
struct AppearanceMember {
    MemberState state = MemberState::absent;
    PdfSignatureAppearance value;
};

// A string member's value as it arrives in parts, kept up to a bound.
class TextCollector {
public:
    void begin(std::size_t limit) {
        text_.clear();
        limit_ = limit;
        overflow_ = false;
    }
    void part(std::string_view s) {
        if (overflow_ || text_.size() + s.size() > limit_) {
            overflow_ = true;
        } else {
            text_.append(s);
        }
    }
    bool overflow() const { return overflow_; }
    std::string release() { return std::move(text_); }

private:
    std::string text_;
    std::size_t limit_ = 0;
    bool overflow_ = false;
};

// A JSON number as the parser gives it.
struct JsonNumber {
    enum class Kind { int64, uint64, double_ } kind = Kind::int64;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    double double_ = 0;
};

// The "appearance" object read member by member; the last occurrence of each member wins.
class AppearanceReader {
public:
    // The member's value starts: an object is read, anything else is invalid.
    void begin(bool is_object);
    bool reading() const { return reading_; }
    // A key of the object, in parts, then whole.
    void key_part(std::string_view s) { key_.part(s); }
    void key_end();
    // A value of the current key that is not a number (a string, a literal or a container).
    void other_value();
    void number(const JsonNumber& number);
    // The object has ended: the member as read.
    AppearanceMember finish();

private:
    enum Field { page, x, y, width, height, none };
    static constexpr int FIELDS = 5;

    bool reading_ = false;
    TextCollector key_;
    Field field_ = none;
    bool valid_[FIELDS] = {};
    double values_[FIELDS] = {};
    std::int64_t page_ = 0;
};

}  // namespace quorvel
