/*
 * Writes and reads DER. The Encoder first gathers a tree of nodes: start_cons opens a value, the
 * add methods attach to the innermost open one, and end_cons closes it. Bytes are produced only by
 * get_contents or get_contents_around, which first compute sizes from the leaves up and then write
 * headers and contents in order. Nodes added by reference hold just a pointer, so their buffers
 * must stay alive and unchanged until then. The Reader steps through one level of elements,
 * returning slices of its input. Malformed data raises InvalidValueError, and misuse of the
 * Encoder raises std::logic_error.
 */
#include "crypto/der.hpp"

#include "core/errors.hpp"
#include "core/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quorvel::der {
namespace {

// Counts the tag octet and the length octets: 127 needs 2, 200 needs 3 and 300 needs 4. The Reader
// relies on the same count to reject lengths that are not minimal.
std::size_t header_size(std::size_t content_size) {
    if (content_size < 0x80) {
        return 2;
    }
    std::size_t length_octets = 0;
    for (std::size_t n = content_size; n != 0; n >>= 8) {
        ++length_octets;
    }
    return 2 + length_octets;
}

void write_header(std::uint8_t tag, std::size_t content_size, Bytes& out) {
    out.push_back(tag);
    if (content_size < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content_size));
        return;
    }
    // The first octet holds the number of length octets with the high bit set, then the length
    // follows in big-endian order: 300 is written as 82 01 2C.
    const std::size_t length_octets = header_size(content_size) - 2;
    out.push_back(static_cast<std::uint8_t>(0x80 | length_octets));
    for (std::size_t i = length_octets; i > 0; --i) {
        out.push_back(static_cast<std::uint8_t>(content_size >> (8 * (i - 1))));
    }
}

void append_base128(std::uint64_t value, Bytes& out) {
    // Ten groups of seven bits are enough for 64 bits.
    std::uint8_t groups[10];
    std::size_t count = 0;
    // The body runs once even for zero, which must still produce one octet.
    do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (count > 0) {
        --count;
        // Groups were gathered lowest first and leave highest first, with the high bit set on all
        // but the last: 113549 becomes 86 F7 0D.
        out.push_back(static_cast<std::uint8_t>(groups[count] | (count > 0 ? 0x80 : 0x00)));
    }
}

Bytes encode_oid(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = dotted.find('.', start);
        const std::string_view part = dotted.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        std::uint64_t arc = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), arc);
        // The whole part must be a number that fits 64 bits, so "1..2", "1.2." and "1.2x" are
        // refused.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
            throw InvalidValueError(messages::object_identifier_invalid(dotted));
        }
        arcs.push_back(arc);
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // The first two arcs share one number, which can be split again only if the second is below 40
    // under 0 and 1. The last test keeps 2 * 40 plus the second arc from overflowing.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
        arcs[1] > UINT64_MAX - 80) {
        throw InvalidValueError(messages::object_identifier_invalid(dotted));
    }
    Bytes content;
    // 1.2 gives 42 and 2.16 gives 96.
    append_base128(arcs[0] * 40 + arcs[1], content);
    for (std::size_t i = 2; i < arcs.size(); ++i) {
        append_base128(arcs[i], content);
    }
    return content;
}

[[noreturn]] void malformed(std::string_view what) {
    throw InvalidValueError(messages::der_invalid(what));
}

}  // namespace

// Orders encodings as DER requires for SET OF, as if the shorter one were padded with zero octets.
// Thus 01 and 01 00 compare equal: neither is less than the other.
bool der_less(ByteView a, ByteView b) {
    const std::size_t common = std::min(a.size(), b.size());
    const auto mismatch =
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
    if (mismatch.first != a.begin() + static_cast<std::ptrdiff_t>(common)) {
        return *mismatch.first < *mismatch.second;
    }
    // Equal up to the shorter length: the longer one is greater only if its tail is not all zero.
    const auto nonzero = [](std::uint8_t v) { return v != 0; };
    return std::any_of(b.begin() + static_cast<std::ptrdiff_t>(common), b.end(), nonzero);
}

// Hands back an index rather than a reference, because nodes_ may move its elements when it grows.
std::size_t Encoder::add_node(Node node) {
    nodes_.push_back(std::move(node));
    const std::size_t index = nodes_.size() - 1;
    (open_.empty() ? top_level_ : nodes_[open_.back()].children).push_back(index);
    return index;
}

Encoder& Encoder::start_cons(std::uint8_t tag, bool sorted) {
    Node node;
    node.tag = tag;
    node.constructed = true;
    node.sorted = sorted;
    // add_node runs before the push, so the new node is attached to the value that was open until
    // now and not to itself.
    open_.push_back(add_node(std::move(node)));
    return *this;
}

Encoder& Encoder::end_cons() {
    if (open_.empty()) {
        throw std::logic_error("DER encoder: end_cons without a matching start");
    }
    open_.pop_back();
    return *this;
}

Encoder& Encoder::add_primitive(std::uint8_t tag, ByteView content) {
    Node node;
    node.tag = tag;
    node.owned.assign(content.begin(), content.end());
    add_node(std::move(node));
    return *this;
}

Encoder& Encoder::add_integer(std::uint64_t value) {
    std::uint8_t bytes[8];
    // Fills the array from its end to get big-endian order; add_unsigned_integer then drops the
    // leading zeros.
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
    return add_unsigned_integer(bytes);
}

Encoder& Encoder::add_unsigned_integer(ByteView big_endian) {
    std::size_t skip = 0;
    while (skip < big_endian.size() && big_endian[skip] == 0) {
        ++skip;
    }
    const ByteView magnitude = big_endian.subspan(skip);
    Bytes content;
    content.reserve(magnitude.size() + 1);
    // INTEGER is signed, so a magnitude with its high bit set needs a zero octet in front: 128 is
    // 00 80, while 127 is 7F. Zero, or empty input, becomes the single octet 00.
    if (magnitude.empty() || (magnitude[0] & 0x80) != 0) {
        content.push_back(0x00);
    }
    content.insert(content.end(), magnitude.begin(), magnitude.end());
    Node node;
    node.tag = INTEGER;
    node.owned = std::move(content);
    add_node(std::move(node));
    return *this;
}

Encoder& Encoder::add_oid(std::string_view dotted) {
    Node node;
    node.tag = OBJECT_IDENTIFIER;
    // A bad identifier throws here, before the node joins the tree.
    node.owned = encode_oid(dotted);
    add_node(std::move(node));
    return *this;
}

Encoder& Encoder::add_null() {
    return add_primitive(NULL_TAG, {});
}

Encoder& Encoder::add_octet_string(ByteView value) {
    return add_primitive(OCTET_STRING, value);
}

// Keeps only the address and size, which spares copying a large document. That address is also how
// get_contents_around recognises the value to leave out.
Encoder& Encoder::add_octet_string_ref(ByteView value) {
    Node node;
    node.tag = OCTET_STRING;
    node.ref_data = value.data();
    node.ref_size = value.size();
    add_node(std::move(node));
    return *this;
}

Encoder& Encoder::add_utc_time(std::chrono::sys_seconds when) {
    // Rounding down, not towards zero, keeps the time of day non-negative for instants before
    // 1970.
    const auto day = std::chrono::floor<std::chrono::days>(when);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{when - day};
    const int year = static_cast<int>(date.year());
    // UTCTime carries two year digits, read as 1950 to 2049, so another year would come back as a
    // different one. 2025-06-12 09:05:07 is written as 250612090507Z.
    if (year < 1950 || year > 2049) {
        throw InvalidValueError(messages::signing_time_outside_utctime(year));
    }
    const std::string text =
        fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", year % 100,
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    return add_primitive(UTC_TIME, as_bytes(text));
}

// The bytes go out as they are, with no header added or check made, so they must already be
// complete DER.
Encoder& Encoder::add_raw(ByteView encoded) {
    Node node;
    node.raw = true;
    node.owned.assign(encoded.begin(), encoded.end());
    add_node(std::move(node));
    return *this;
}

// As add_raw, but without a copy: the caller's buffer must outlive the encoding.
Encoder& Encoder::add_raw_ref(ByteView encoded) {
    Node node;
    node.raw = true;
    node.ref_data = encoded.data();
    node.ref_size = encoded.size();
    add_node(std::move(node));
    return *this;
}

ByteView Encoder::content_of(const Node& node) const {
    // A reference to an empty view with a null address falls through to owned, which is empty too,
    // so the result is the same.
    return node.ref_data != nullptr ? ByteView(node.ref_data, node.ref_size) : ByteView(node.owned);
}

// Returns the full size with header and records the content size by node index, so that write need
// not walk the subtree again for each header. Raw nodes have no header of their own and leave
// their entry unset.
std::size_t Encoder::encoded_size(std::size_t index,
                                  std::vector<std::size_t>& content_sizes) const {
    const Node& node = nodes_[index];
    if (node.raw) {
        return content_of(node).size();
    }
    std::size_t content = 0;
    if (node.constructed) {
        for (std::size_t child : node.children) {
            content += encoded_size(child, content_sizes);
        }
    } else {
        content = content_of(node).size();
    }
    content_sizes[index] = content;
    return header_size(content) + content;
}

void Encoder::write(std::size_t index, const std::vector<std::size_t>& content_sizes,
                    Output& output) const {
    const Node& node = nodes_[index];
    Bytes& out = *output.out;
    if (node.raw) {
        const ByteView bytes = content_of(node);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return;
    }
    write_header(node.tag, content_sizes[index], out);
    if (!node.constructed) {
        // The match is by address, not by content. The header, with the full length, has already
        // gone to the first part; what follows goes to the second. Clearing split_at records the
        // match, so a later node at the same address is written normally.
        if (output.split_at != nullptr && node.ref_data == output.split_at) {
            output.out = output.after;
            output.split_at = nullptr;
            return;
        }
        const ByteView bytes = content_of(node);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return;
    }
    if (!node.sorted) {
        for (std::size_t child : node.children) {
            write(child, content_sizes, output);
        }
        return;
    }
    // SET OF: encode each member on its own, then emit them in ascending DER order.
    std::vector<Bytes> members;
    members.reserve(node.children.size());
    for (std::size_t child : node.children) {
        Bytes member;
        // The member gets its own output but the same address to look for. If that address is
        // found inside, own.split_at is cleared, and the set is refused because a member without
        // its contents could not be sorted.
        Output own{&member, nullptr, output.split_at};
        write(child, content_sizes, own);
        if (own.split_at != output.split_at) {
            throw std::logic_error("DER encoder: contents to leave out inside a SET");
        }
        members.push_back(std::move(member));
    }
    std::stable_sort(members.begin(), members.end(),
                     [](const Bytes& a, const Bytes& b) { return der_less(a, b); });
    // Sorting changes only the order of the members, so the size already written in the header
    // still holds.
    Bytes& target = *output.out;
    for (const Bytes& member : members) {
        target.insert(target.end(), member.begin(), member.end());
    }
}

void Encoder::check_closed() const {
    if (!open_.empty()) {
        throw std::logic_error("DER encoder: a constructed value was not closed");
    }
}

// Does not alter the tree, so it can be called again.
Bytes Encoder::get_contents() const {
    check_closed();
    std::vector<std::size_t> content_sizes(nodes_.size(), 0);
    std::size_t total = 0;
    for (std::size_t index : top_level_) {
        total += encoded_size(index, content_sizes);
    }
    Bytes out;
    out.reserve(total);
    Output output{&out};
    for (std::size_t index : top_level_) {
        write(index, content_sizes, output);
    }
    return out;
}

std::pair<Bytes, Bytes> Encoder::get_contents_around(const std::uint8_t* contents) const {
    check_closed();
    std::vector<std::size_t> content_sizes(nodes_.size(), 0);
    for (std::size_t index : top_level_) {
        // The sizes include the contents to be left out, so the headers in the first part are
        // right for the complete encoding.
        encoded_size(index, content_sizes);
    }
    Bytes before;
    Bytes after;
    Output output{&before, &after, contents};
    for (std::size_t index : top_level_) {
        write(index, content_sizes, output);
    }
    // Still set means that no node added by reference has this address.
    if (output.split_at != nullptr) {
        throw std::logic_error("DER encoder: no value holds the contents to leave out");
    }
    return {std::move(before), std::move(after)};
}

std::uint8_t Reader::peek_tag() const {
    if (empty()) {
        malformed(messages::der_unexpected_end);
    }
    return data_[pos_];
}

Tlv Reader::next() {
    const std::size_t start = pos_;
    const std::uint8_t tag = peek_tag();
    // Five low bits all set announce a tag number continued in further octets, which this reader
    // does not take.
    if ((tag & 0x1F) == 0x1F) {
        malformed(messages::der_multi_octet_tag);
    }
    std::size_t p = pos_ + 1;
    if (p >= data_.size()) {
        malformed(messages::der_length_missing);
    }
    std::size_t length = data_[p++];
    // 0x80 alone is the indefinite length of BER, which DER forbids.
    if (length == 0x80) {
        malformed(messages::der_length_indefinite);
    }
    if (length > 0x80) {
        const std::size_t octets = length & 0x7F;
        // More octets than size_t holds would overflow the loop below.
        if (octets > sizeof(std::size_t) || data_.size() - p < octets) {
            malformed(messages::der_length_too_long);
        }
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) {
            length = (length << 8) | data_[p++];
        }
        // Refuses the long form where the short one fits (81 7F) and leading zero octets: 82 00 C8
        // means 200, which needs a 3-octet header, not 4.
        if (length < 0x80 || header_size(length) != 2 + octets) {
            malformed(messages::der_length_not_minimal);
        }
    }
    // Comparing with what remains avoids p + length, which could wrap around for a huge length.
    if (data_.size() - p < length) {
        malformed(messages::der_content_truncated);
    }
    // The position moves only after the checks have passed, so a failed read leaves the reader
    // where it was.
    pos_ = p + length;
    return Tlv{tag, data_.subspan(p, length), data_.subspan(start, pos_ - start)};
}

Tlv Reader::next(std::uint8_t tag) {
    if (peek_tag() != tag) {
        malformed(messages::der_unexpected_tag);
    }
    return next();
}

// Meant for optional elements: at the end or before another tag the position stays put. A matching
// tag with a malformed length still throws.
std::optional<Tlv> Reader::next_if(std::uint8_t tag) {
    if (empty() || data_[pos_] != tag) {
        return std::nullopt;
    }
    return next();
}

void Reader::expect_end() const {
    if (!empty()) {
        malformed(messages::der_trailing_data);
    }
}

std::string oid_to_text(ByteView content) {
    std::string text;
    std::uint64_t value = 0;
    bool first = true;
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Tested before the shift, which would otherwise push the top seven bits out.
        if (value > (UINT64_MAX >> 7)) {
            malformed(messages::der_arc_too_large);
        }
        value = (value << 7) | (content[i] & 0x7F);
        if ((content[i] & 0x80) != 0) {
            // A set high bit promises another octet, so the last one may not have it.
            if (i + 1 == content.size()) {
                malformed(messages::der_oid_truncated);
            }
            continue;
        }
        if (first) {
            // Undoes the joining of the first two arcs: 42 becomes 1.2 and 96 becomes 2.16. From
            // 80 on the first arc is 2, however large the rest.
            const std::uint64_t top = value < 80 ? value / 40 : 2;
            text += fmt::format("{}.{}", top, value - top * 40);
            first = false;
        } else {
            text += fmt::format(".{}", value);
        }
        value = 0;
    }
    // Still true only when there was no content at all.
    if (first) {
        malformed(messages::der_oid_empty);
    }
    return text;
}

}  // namespace quorvel::der
