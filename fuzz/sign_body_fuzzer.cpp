// The sign endpoint's body path: strict UTF-8, the streaming JSON reader, the base64 decoding
// of "document_bytes" and the "certificate_id" member, checked against Boost.JSON's own parser and
// a plain reference decoder (which also reads back what the encoder writes).

#include "core/text.hpp"
#include "crypto/openssl_util.hpp"
#include "server/base64.hpp"
#include "server/sign_body.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace quorvel;
namespace bj = boost::json;

void require(bool condition) {
    if (!condition) std::abort();
}

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A deliberately simple strict decoder: whole quanta, "=" only as the last one or two characters.
std::optional<Bytes> reference_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
    if (pad == 1 && text[text.size() - 2] == '=') return std::nullopt;
    Bytes out;
    std::uint32_t bits = 0;
    int have = 0;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        const int v = sextet(text[i]);
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> have));
        }
    }
    return out;
}

// Equal JSON values, numbers of the same kind, doubles within a few units in the last place:
// Boost.JSON reads a long decimal fraction a unit or two apart depending on how much text follows
// it in the buffer, so one number read inside the body and again inside the kept text may differ
// in its last bits although the text is the same.
bool same_json(const bj::value& a, const bj::value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case bj::kind::double_: {
            const double x = a.get_double(), y = b.get_double();
            return x == y || std::abs(x - y) <= 1e-13 * std::max(std::abs(x), std::abs(y));
        }
        case bj::kind::array: {
            const bj::array &x = a.get_array(), &y = b.get_array();
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same_json);
        }
        case bj::kind::object: {
            const bj::object &x = a.get_object(), &y = b.get_object();
            return x.size() == y.size() &&
                   std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
                       return p.key() == q.key() && same_json(p.value(), q.value());
                   });
        }
        default:
            return a == b;
    }
}

bool same_text(const TextMember& a, const TextMember& b) {
    return a.state == b.state && a.text == b.text;
}

bool same_members(const SignRequestBody& a, const SignRequestBody& b) {
    const PdfSignatureAppearance &x = a.appearance.value, &y = b.appearance.value;
    return a.format.state == b.format.state && a.format.format == b.format.format &&
           same_text(a.reason, b.reason) && same_text(a.location, b.location) &&
           same_text(a.field_name, b.field_name) && a.certify.state == b.certify.state &&
           a.certify.value == b.certify.value && a.appearance.state == b.appearance.state &&
           x.page == y.page && x.x == y.x && x.y == y.y && x.width == y.width &&
           x.height == y.height;
}

// What the text members must hold for the member's reference value.
void check_text(const TextMember& mine, const bj::value* value) {
    if (!value) {
        require(mine.state == MemberState::absent);
    } else if (const auto* s = value->if_string()) {
        const bool fits = s->size() <= PDF_TEXT_RAW_LIMIT;
        require(mine.state == (fits ? MemberState::valid : MemberState::too_long));
        require(mine.text == (fits ? std::string_view(s->data(), s->size()) : ""));
    } else {
        require(mine.state == MemberState::invalid);
    }
}

// The appearance as the reference reads it: an object whose five members have the right types
// and ranges.
bool appearance_valid(const bj::value& value) {
    const bj::object* object = value.if_object();
    if (!object) return false;
    const bj::value* page = object->if_contains("page");
    if (!page || !((page->is_int64() && page->get_int64() >= 1) || page->is_uint64())) {
        return false;
    }
    for (const char* key : {"x", "y", "width", "height"}) {
        const bj::value* v = object->if_contains(key);
        if (!v || !v->is_number() || !std::isfinite(v->to_number<double>())) return false;
    }
    return object->at("width").to_number<double>() > 0 &&
           object->at("height").to_number<double>() > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool utf8 = is_valid_utf8(text);
    require(is_utf8_body(text) == utf8);

    // The same text in pieces, as the endpoint reads it: piece lengths taken from the text itself.
    std::size_t cut[3] = {size, size, size};
    for (std::size_t k = 0, at = 0; k < 3 && at < size; ++k) {
        at += 1 + data[(at * 7 + k) % size] % 23;
        cut[k] = std::min(at, size);
    }
    const std::string_view pieces[4] = {text.substr(0, cut[0]),
                                        text.substr(cut[0], cut[1] - cut[0]),
                                        text.substr(cut[1], cut[2] - cut[1]), text.substr(cut[2])};
    Utf8Stream stream;
    for (const auto piece : pieces) stream.feed(piece);
    require(stream.finish() == utf8);
    if (!utf8) {
        return 0;  // the endpoint answers before parsing
    }
    const std::optional<SignRequestBody> mine = parse_sign_body(text);

    SignBodyReader reader(size);
    for (const auto piece : pieces) reader.feed(piece);
    const std::optional<SignRequestBody> pieced = reader.finish();
    require(pieced.has_value() == mine.has_value());
    if (mine) {
        require(pieced->kind == mine->kind && pieced->document_valid == mine->document_valid &&
                pieced->document == mine->document &&
                pieced->document_sha256 == mine->document_sha256 &&
                pieced->document_name.has_value() == mine->document_name.has_value() &&
                pieced->certificate_id_member == mine->certificate_id_member &&
                pieced->certificate_id == mine->certificate_id);
        require(same_members(*pieced, *mine));
        if (mine->document_name) require(*pieced->document_name == *mine->document_name);
    }

    bj::parse_options options;
    options.max_depth = MAX_BODY_JSON_DEPTH;
    bj::error_code ec;
    const bj::value reference = bj::parse(text, ec, {}, options);
    require(mine.has_value() == !ec);
    if (!mine) return 0;

    require(mine->kind == reference.kind());
    if (!reference.is_object()) {
        require(!mine->document_valid && !mine->document_name &&
                mine->certificate_id_member == CertificateIdMember::absent);
        return 0;
    }
    const bj::object& object = reference.get_object();

    const bj::value* document = object.if_contains("document_bytes");
    std::optional<Bytes> expected;
    if (document && document->is_string()) {
        expected = reference_decode(document->get_string());
    }
    require(mine->document_valid == expected.has_value());
    require(mine->document_sha256.has_value() == expected.has_value());
    if (expected) {
        require(mine->document == *expected);
        require(mine->document_sha256 == sha256(*expected));
        // The encoder, read back by the reference decoder.
        require(reference_decode(base64::encode(mine->document)) == mine->document);
    }

    // The id: kept only as a string of 64 lower-case hex digits; any other value is refused.
    const bj::value* id = object.if_contains("certificate_id");
    if (!id) {
        require(mine->certificate_id_member == CertificateIdMember::absent);
    } else if (const auto* s = id->if_string(); s && is_certificate_id(*s)) {
        require(mine->certificate_id_member == CertificateIdMember::valid &&
                mine->certificate_id == std::string_view(s->data(), s->size()));
    } else {
        require(mine->certificate_id_member == CertificateIdMember::invalid &&
                mine->certificate_id.empty());
    }

    // The format and the PDF members: the shape of each one's last occurrence.
    const bj::value* format = object.if_contains("format");
    if (!format) {
        require(mine->format.state == MemberState::absent);
    } else {
        const auto* s = format->if_string();
        const auto named = s ? format_from_name(std::string_view(s->data(), s->size()))
                             : std::optional<SignatureFormat>();
        require(mine->format.state == (named ? MemberState::valid : MemberState::invalid));
        if (named) require(mine->format.format == *named);
    }
    check_text(mine->reason, object.if_contains("reason"));
    check_text(mine->location, object.if_contains("location"));
    check_text(mine->field_name, object.if_contains("field_name"));
    const bj::value* certify = object.if_contains("certify");
    require(mine->certify.state == (!certify             ? MemberState::absent
                                    : certify->is_bool() ? MemberState::valid
                                                         : MemberState::invalid));
    if (certify && certify->is_bool()) require(mine->certify.value == certify->get_bool());
    const bj::value* appearance = object.if_contains("appearance");
    require(mine->appearance.state == (!appearance                     ? MemberState::absent
                                       : appearance_valid(*appearance) ? MemberState::valid
                                                                       : MemberState::invalid));

    const bj::value* name = object.if_contains("document_name");
    require(mine->document_name.has_value() == (name != nullptr));
    if (name) {
        // A string is kept as itself, anything else as its JSON text; both cut at the limit.
        const std::string& kept = *mine->document_name;
        require(kept.size() <= NAME_TEXT_LIMIT);
        if (const auto* s = name->if_string()) {
            const std::string_view whole(s->data(), s->size());
            require(whole.substr(0, kept.size()) == kept);
            require(kept.size() == std::min(whole.size(), NAME_TEXT_LIMIT));
        } else if (kept.size() < NAME_TEXT_LIMIT) {
            bj::error_code again;
            const bj::value reread = bj::parse(kept, again, {}, options);
            require(!again && same_json(reread, *name));
        }
        require(is_valid_utf8(sanitize_for_log(kept)));
    }
    return 0;
}
