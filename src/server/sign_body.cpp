#include "server/sign_body.hpp"

#include "core/text.hpp"
#include "crypto/openssl_util.hpp"
#include "server/base64.hpp"
#include "server/json_writer.hpp"
#include "server/memory.hpp"
#include "server/pipelined_sha256.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

namespace bj = boost::json;

enum class Member { other, document_bytes, document_name, certificate_id };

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
        } else if (capturing_) {
            name_.string_part(s);
        }
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        if (depth_ == 1) {
            append_key(s);
            member_ = key_overflow_              ? Member::other
                      : key_ == "document_bytes" ? Member::document_bytes
                      : key_ == "document_name"  ? Member::document_name
                      : key_ == "certificate_id" ? Member::certificate_id
                                                 : Member::other;
            key_.clear();
            key_overflow_ = false;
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
    bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) {
        return end_number(bj::kind::int64, s);
    }
    bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) {
        return end_number(bj::kind::uint64, s);
    }
    bool on_double(double, bj::string_view s, bj::error_code&) {
        return end_number(bj::kind::double_, s);
    }
    bool on_bool(bool b, bj::error_code&) {
        begin_value(bj::kind::bool_);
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
    bool end_number(bj::kind kind, bj::string_view last_part) {
        if (!in_number_) {
            begin_value(kind);
            if (capturing_) name_.begin_number();
        } else if (depth_ == 0) {
            result.kind = kind;
        }
        in_number_ = false;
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
        // Only two short names matter; longer keys need not be kept.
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
};

}  // namespace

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

bool is_certificate_id(std::string_view text) {
    return text.size() == CERTIFICATE_ID_LENGTH &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_utf8_body(std::string_view text) {
    Utf8Stream stream;
    return stream.feed(text) && stream.finish();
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
