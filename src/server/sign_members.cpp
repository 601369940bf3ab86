/*
 * Turns the JSON events of one "appearance" object into an AppearanceMember. begin() clears the
 * state, key_end() picks the field that the next value belongs to, and number() or other_value()
 * then records that value or marks the field as bad. finish() gives a valid member only when all
 * five fields hold good values.
 */
#include "server/sign_members.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace quorvel {

void AppearanceReader::begin(bool is_object) {
    reading_ = is_object;
    field_ = none;
    for (int i = 0; i < FIELDS; ++i) {
        valid_[i] = false;
        values_[i] = 0;
    }
    page_ = 0;
    key_.begin(16);
    // Not an object: nothing of it is read, and finish() finds no field.
}

void AppearanceReader::key_end() {
    // The key is kept up to 16 bytes; a longer one, which can match none of the names, becomes
    // empty and so selects none.
    const std::string key = key_.overflow() ? std::string() : key_.release();
    key_.begin(16);
    field_ = key == "page"     ? page
             : key == "x"      ? x
             : key == "y"      ? y
             : key == "width"  ? width
             : key == "height" ? height
                               : none;
}

void AppearanceReader::other_value() {
    if (field_ != none) {
        // A later bad value cancels an earlier good one: "width": 10 followed by "width": "a"
        // leaves width invalid.
        valid_[field_] = false;
    }
}

void AppearanceReader::number(const JsonNumber& number) {
    if (field_ == none) {
        return;
    }
    if (field_ == page) {
        // A page number past any real document's is kept as the largest one: "no such page".
        switch (number.kind) {
            case JsonNumber::Kind::int64:
                valid_[page] = number.int64 >= 1;
                page_ = number.int64;
                break;
            case JsonNumber::Kind::uint64:
                valid_[page] = true;
                page_ = INT_MAX;
                break;
            // A page that arrives as a double is refused even when its value is whole.
            case JsonNumber::Kind::double_:
                valid_[page] = false;
                break;
        }
        return;
    }
    const double value = number.kind == JsonNumber::Kind::int64 ? static_cast<double>(number.int64)
                         : number.kind == JsonNumber::Kind::uint64
                             ? static_cast<double>(number.uint64)
                             : number.double_;
    // 1e400 is valid JSON and reads as infinity.
    valid_[field_] = std::isfinite(value);
    values_[field_] = value;
}

AppearanceMember AppearanceReader::finish() {
    AppearanceMember member;
    member.state = MemberState::invalid;
    const bool whole = reading_ && valid_[page] && valid_[x] && valid_[y] && valid_[width] &&
                       valid_[height] && values_[width] > 0 && values_[height] > 0;
    reading_ = false;
    field_ = none;
    if (whole) {
        member.state = MemberState::valid;
        // page_ is clamped before it is narrowed to int: 5000000000 becomes 2147483647.
        member.value.page = static_cast<int>(std::min<std::int64_t>(page_, INT_MAX));
        member.value.x = values_[x];
        member.value.y = values_[y];
        member.value.width = values_[width];
        member.value.height = values_[height];
    }
    return member;
}

}  // namespace quorvel
