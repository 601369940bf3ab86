#pragma once

#include "core/bytes.hpp"

#include <boost/json/kind.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel {

// What the sign endpoint needs of its JSON body. The "document_bytes" text, which may run to tens
// of MiB, is never held as text: it is decoded from base64 while the JSON is being parsed.
struct SignRequestBody {
    boost::json::kind kind = boost::json::kind::object;  // of the whole JSON value
    // "document_bytes" (its last occurrence) is a non-empty string of strict base64.
    bool document_valid = false;
    Bytes document;  // its decoded bytes, when document_valid
    // The "document_name" member (its last occurrence), when the body has one.
    std::optional<boost::json::value> document_name;
};

// Nesting allowed in a request body; deeper bodies count as invalid JSON.
inline constexpr std::size_t MAX_BODY_JSON_DEPTH = 256;

// Strict UTF-8 check of a request body, with the same verdict as is_valid_utf8 but quick over the
// long ASCII runs (base64) that make up nearly all of a sign request.
bool is_utf8_body(std::string_view text);

// Parses the body as standard JSON; the text must already have passed is_utf8_body. Returns nullopt
// when it is not JSON: a syntax error, trailing data or a byte-order mark.
std::optional<SignRequestBody> parse_sign_body(std::string_view text);

// The display text of a "document_name" value: a string as itself, anything else as its JSON text.
std::string document_name_text(const boost::json::value& value);

}  // namespace quorvel
