#include "server/sign_body.hpp"

#include "crypto/openssl_util.hpp"
#include "server/base64.hpp"
#include "server/json_writer.hpp"
#include "server/memory.hpp"
#include "server/pipelined_sha256.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

namespace bj = boost::json;

enum class Member {
    other,
    document_bytes,
    document_name,
    certificate_id,
    format,
    reason,
    location,
    field_name,
    certify,
    appearance,
};

Member member_named(std::string_view key) {
    static constexpr std::pair<std::string_view, Member> NAMES[] = {
        {"document_bytes", Member::document_bytes},
        {"document_name", Member::document_name},
        {"certificate_id", Member::certificate_id},
        {"format", Member::format},
        {"reason", Member::reason},
        {"location", Member::location},
        {"field_name", Member::field_name},
        {"certify", Member::certify},
        {"appearance", Member::appearance},
    };
    for (const auto& [name, member] : NAMES) {
        if (key == name) return member;
    }
    return Member::other;
}

// Longest format name worth keeping: any longer text is no format.
constexpr std::size_t FORMAT_TEXT_LIMIT = 32;

// Documents announced at least this large are hashed on a thread of their own while they arrive;
// smaller ones are hashed at once, as starting a thread would cost more than it saves.
constexpr std::size_t HASH_ON_OWN_THREAD_FROM = 1024 * 1024;

// The display text of a "document_name" value, built as it is parsed: a string as itself, any
// other value as JSON text (", " and ": " between items, numbers as the page wrote them). Only the
// first NAME_TEXT_LIMIT bytes are kept, so a huge value costs nothing; the name shown is far
// shorter anyway.
class NameText {
public:
    void reset(bool top_level_string) {
        text_.clear();
        pending_.clear();
        stack_.clear();
        plain_string_ = top_level_string;
    }
    std::string release() { return std::move(text_); }

    void begin_container(bool array) {
        before_value();
        append(array ? "[" : "{");
        stack_.push_back({array, false});
    }
    void end_container() {
        append(stack_.back().array ? "]" : "}");
        stack_.pop_back();
    }
    // Keys and strings arrive in parts; they are escaped once whole, so that a character split
    // between two parts is not taken for a broken one.
    void string_part(std::string_view part) { keep(pending_, part, room() + 8); }
    void end_key() {
        Level& level = stack_.back();
        if (level.has_item) append(", ");
        level.has_item = true;
        append_quoted();
        append(": ");
    }
    void end_string() {
        if (plain_string_) {
            keep(text_, pending_, NAME_TEXT_LIMIT);
            pending_.clear();
            return;
        }
        before_value();
        append_quoted();
    }
    void number_part(std::string_view part) { append(part); }
    void begin_number() { before_value(); }
    void literal(std::string_view text) {
        before_value();
        append(text);
    }

private:
    struct Level {
        bool array;
        bool has_item;
    };

    std::size_t room() const { return NAME_TEXT_LIMIT - std::min(text_.size(), NAME_TEXT_LIMIT); }
    static void keep(std::string& into, std::string_view part, std::size_t limit) {
        if (into.size() < limit) {
            into.append(part.substr(0, limit - into.size()));
        }
    }
    void append(std::string_view part) { keep(text_, part, NAME_TEXT_LIMIT); }
    void append_quoted() {
        std::string quoted;
        json::append_string(quoted, pending_);
        pending_.clear();
        append(quoted);
    }
    // Inside an array, values after the first are preceded by ", "; inside an object the key
    // wrote the separator already.
    void before_value() {
        if (!stack_.empty() && stack_.back().array) {
            if (stack_.back().has_item) append(", ");
            stack_.back().has_item = true;
        }
    }

    std::string text_;
    std::string pending_;
    std::vector<Level> stack_;
    bool plain_string_ = false;
};

// Parse events of the body: tracks the top-level members, decodes "document_bytes" as its text
// arrives and builds the display text of "document_name"; everything else is only checked for
// syntax.
class SignBodyHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    explicit SignBodyHandler(std::size_t document_capacity) : capacity_(document_capacity) {}

    SignRequestBody result;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_object_begin(bj::error_code&) {
        begin_value(bj::kind::object);
        if (capturing_) name_.begin_container(false);
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        --depth_;
        if (depth_ == 1 && appearance_.reading()) {
            result.appearance = appearance_.finish();
        }
        if (capturing_) {
            name_.end_container();
            end_captured_value();
        }
        return true;
    }
    bool on_array_begin(bj::error_code&) {
        begin_value(bj::kind::array);
        if (capturing_) name_.begin_container(true);
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        --depth_;
        if (capturing_) {
            name_.end_container();
            end_captured_value();
        }
        return true;
    }

    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (depth_ == 1) {
            append_key(s);
        } else if (depth_ == 2 && appearance_.reading()) {
            appearance_.key_part(s);
        } else if (capturing_) {
            name_.string_part(s);
        }
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        if (depth_ == 1) {
            append_key(s);
            member_ = key_overflow_ ? Member::other : member_named(key_);
            key_.clear();
            key_overflow_ = false;
        } else if (depth_ == 2 && appearance_.reading()) {
            appearance_.key_part(s);
            appearance_.key_end();
        } else if (capturing_) {
            name_.string_part(s);
            name_.end_key();
        }
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        if (!in_string_) {
            in_string_ = true;
            begin_value(bj::kind::string);
        }
        string_part(s);
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        if (!in_string_) {
            begin_value(bj::kind::string);
        }
        in_string_ = false;
        if (decoding_) {
            decode(s);
            decoding_ = false;
            result.document_valid = decoder_.finish();
            if (result.document_valid) {
                result.document_sha256 = hasher_->finish();
            }
            hasher_.reset();
        }
        if (capturing_) {
            name_.string_part(s);
            name_.end_string();
            end_captured_value();
        }
        if (reading_id_) {
            id_part(s);
            reading_id_ = false;
            const bool valid = !id_overflow_ && is_certificate_id(id_);
            result.certificate_id_member =
                valid ? CertificateIdMember::valid : CertificateIdMember::invalid;
            result.certificate_id = valid ? std::move(id_) : std::string();
            id_.clear();
        }
        if (collecting_) {
            text_.part(s);
            collecting_ = false;
            end_text();
        }
        return true;
    }

    bool on_number_part(bj::string_view s, bj::error_code&) {
        if (!in_number_) {
            in_number_ = true;
            begin_value(bj::kind::double_);
            if (capturing_) name_.begin_number();
        }
        if (capturing_) name_.number_part(s);
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
        return end_number(bj::kind::int64, s, {.kind = JsonNumber::Kind::int64, .int64 = i});
    }
    bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
        return end_number(bj::kind::uint64, s, {.kind = JsonNumber::Kind::uint64, .uint64 = u});
    }
    bool on_double(double d, bj::string_view s, bj::error_code&) {
        return end_number(bj::kind::double_, s, {.kind = JsonNumber::Kind::double_, .double_ = d});
    }
    bool on_bool(bool b, bj::error_code&) {
        begin_value(bj::kind::bool_);
        if (depth_ == 1 && member_ == Member::certify && result.kind == bj::kind::object) {
            result.certify.value = b;
        }
        if (capturing_) {
            name_.literal(b ? "true" : "false");
            end_captured_value();
        }
        return true;
    }
    bool on_null(bj::error_code&) {
        begin_value(bj::kind::null);
        if (capturing_) {
            name_.literal("null");
            end_captured_value();
        }
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // A number's text comes in parts, the last with its value; the text, not the value, is kept,
    // so that the name does not depend on where the body was split.
    bool end_number(bj::kind kind, bj::string_view last_part, const JsonNumber& number) {
        if (!in_number_) {
            begin_value(kind);
            if (capturing_) name_.begin_number();
        } else if (depth_ == 0) {
            result.kind = kind;
        }
        in_number_ = false;
        if (depth_ == 2 && appearance_.reading()) {
            appearance_.number(number);
        }
        if (capturing_) {
            name_.number_part(last_part);
            end_captured_value();
        }
        return true;
    }

    // Called at the start of every value, before the depth changes for a container.
    void begin_value(bj::kind kind) {
        if (depth_ == 0) {
            result.kind = kind;
            return;
        }
        if (depth_ == 2 && appearance_.reading()) {
            // A number is judged once whole, with its value.
            if (kind != bj::kind::double_ && kind != bj::kind::int64 && kind != bj::kind::uint64) {
                appearance_.other_value();
            }
            return;
        }
        if (depth_ != 1 || result.kind != bj::kind::object) {
            return;
        }
        // A member of the top-level object; a repeated member replaces the earlier one.
        if (member_ == Member::document_bytes) {
            result.document.clear();
            result.document_valid = false;
            result.document_sha256.reset();
            decoder_ = base64::StrictDecoder{};
            if (kind == bj::kind::string) {
                decoding_ = true;
                hasher_.emplace(capacity_ >= HASH_ON_OWN_THREAD_FROM);
                result.document.reserve(capacity_);
                advise_huge_pages(result.document.data(), result.document.capacity());
            }
        } else if (member_ == Member::document_name) {
            name_.reset(kind == bj::kind::string);
            capturing_ = true;
        } else if (member_ == Member::certificate_id) {
            // Any value but a string is refused; a string is judged once whole.
            result.certificate_id_member = CertificateIdMember::invalid;
            result.certificate_id.clear();
            id_.clear();
            id_overflow_ = false;
            reading_id_ = kind == bj::kind::string;
        } else if (member_ == Member::format) {
            result.format = {};
            begin_text(kind, FORMAT_TEXT_LIMIT, result.format.state);
        } else if (TextMember* member = text_member()) {
            *member = {};
            begin_text(kind, PDF_TEXT_RAW_LIMIT, member->state);
        } else if (member_ == Member::certify) {
            result.certify = {};
            result.certify.state =
                kind == bj::kind::bool_ ? MemberState::valid : MemberState::invalid;
        } else if (member_ == Member::appearance) {
            appearance_.begin(kind == bj::kind::object);
            if (kind != bj::kind::object) {
                result.appearance = appearance_.finish();
            }
        }
    }

    TextMember* text_member() {
        switch (member_) {
            case Member::reason:
                return &result.reason;
            case Member::location:
                return &result.location;
            case Member::field_name:
                return &result.field_name;
            default:
                return nullptr;
        }
    }

    // Any value but a string is refused; a string is judged once whole.
    void begin_text(bj::kind kind, std::size_t limit, MemberState& state) {
        state = MemberState::invalid;
        collecting_ = kind == bj::kind::string;
        text_.begin(limit);
    }

    void end_text() {
        if (member_ == Member::format) {
            const std::optional<SignatureFormat> format =
                text_.overflow() ? std::nullopt : format_from_name(text_.release());
            result.format.state = format ? MemberState::valid : MemberState::invalid;
            result.format.format = format.value_or(SignatureFormat::cades);
        } else if (TextMember* member = text_member()) {
            member->state = text_.overflow() ? MemberState::too_long : MemberState::valid;
            member->text = text_.overflow() ? std::string() : text_.release();
        }
    }

    // Only an id's length is worth keeping: a longer text is refused whatever it holds.
    void id_part(bj::string_view s) {
        if (id_.size() + s.size() > CERTIFICATE_ID_LENGTH) {
            id_overflow_ = true;
        } else {
            id_.append(s.data(), s.size());
        }
    }

    // Decodes the next part of the document and hands what it adds to the hasher.
    void decode(bj::string_view s) {
        const std::size_t before = result.document.size();
        if (before + base64::StrictDecoder::room_for(s.size()) > result.document.capacity()) {
            // The buffer would move: the hasher must be done with the bytes where they are now.
            // Never the case while the body is no longer than announced.
            hasher_->wait();
        }
        if (decoder_.feed(s, result.document)) {
            hasher_->update(
                ByteView(result.document.data() + before, result.document.size() - before));
        }
    }

    void string_part(bj::string_view s) {
        if (decoding_) {
            decode(s);
        }
        if (capturing_) {
            name_.string_part(s);
        }
        if (reading_id_) {
            id_part(s);
        }
        if (collecting_) {
            text_.part(s);
        }
    }

    // After a value inside the "document_name" member: when it was the member's whole value,
    // the text is complete.
    void end_captured_value() {
        if (depth_ == 1) {
            result.document_name = name_.release();
            capturing_ = false;
        }
    }

    void append_key(bj::string_view s) {
        // Only short names matter; longer keys need not be kept.
        if (key_.size() + s.size() > 32) {
            key_overflow_ = true;
        } else {
            key_.append(s.data(), s.size());
        }
    }

    std::size_t capacity_;
    std::size_t depth_ = 0;
    Member member_ = Member::other;
    std::string key_;
    bool key_overflow_ = false;
    bool in_string_ = false;
    bool in_number_ = false;
    bool decoding_ = false;
    base64::StrictDecoder decoder_;
    // Declared after `result`, so destroyed first: its thread stops reading the document before
    // the document goes.
    std::optional<PipelinedSha256> hasher_;
    bool capturing_ = false;
    NameText name_;
    bool reading_id_ = false;
    std::string id_;
    bool id_overflow_ = false;
    bool collecting_ = false;  // a format's or a PDF text's string
    TextCollector text_;
    AppearanceReader appearance_;
};

}  // namespace

bool is_certificate_id(std::string_view text) {
    return text.size() == CERTIFICATE_ID_LENGTH &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct SignBodyReader::State {
    State(const bj::parse_options& options, std::size_t capacity) : parser(options, capacity) {}
    bj::basic_parser<SignBodyHandler> parser;
    bool failed = false;
};

namespace {

bj::parse_options body_parse_options() {
    bj::parse_options options;
    options.max_depth = MAX_BODY_JSON_DEPTH;
    options.allow_invalid_utf8 = true;  // the caller checks the whole body once
    return options;
}

}  // namespace

// The decoded document is at most three quarters of the body. Reserving that much costs only
// address space until the bytes are written, and spares copies while it grows.
SignBodyReader::SignBodyReader(std::size_t expected_size)
    : state_(std::make_unique<State>(body_parse_options(), expected_size / 4 * 3 + 8)) {}

SignBodyReader::~SignBodyReader() = default;

void SignBodyReader::feed(std::string_view piece) {
    if (state_->failed || piece.empty()) {
        return;
    }
    bj::error_code ec;
    const std::size_t used = state_->parser.write_some(true, piece.data(), piece.size(), ec);
    // Fewer characters used than given: the value ended before trailing data.
    state_->failed = ec || used != piece.size();
}

std::optional<SignRequestBody> SignBodyReader::finish() {
    if (state_->failed) {
        return std::nullopt;
    }
    static const char nothing = 0;
    bj::error_code ec;
    state_->parser.write_some(false, &nothing, 0, ec);
    if (ec) {
        state_->failed = true;
        return std::nullopt;
    }
    return std::move(state_->parser.handler().result);
}

std::optional<SignRequestBody> parse_sign_body(std::string_view text) {
    SignBodyReader reader(text.size());
    reader.feed(text);
    return reader.finish();
}

}  // namespace quorvel
