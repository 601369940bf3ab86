#pragma once

#include "core/bytes.hpp"
#include "server/sign_members.hpp"
#include "server/utf8_stream.hpp"

#include <boost/json/kind.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// What a sign request says about the certificate it asks for.
enum class CertificateIdMember { absent, valid, invalid };

// Length of a certificate id: the SHA-256 of the certificate's DER in hex.
inline constexpr std::size_t CERTIFICATE_ID_LENGTH = 64;

// Whether `text` has the form of a certificate id: 64 lower-case hex digits.
bool is_certificate_id(std::string_view text);

// What the sign endpoint needs of its JSON body. The "document_bytes" text, which may run to tens
// of MiB, is never held as text: it is decoded from base64 while the JSON is being parsed.
struct SignRequestBody {
    boost::json::kind kind = boost::json::kind::object;  // of the whole JSON value
    // "document_bytes" (its last occurrence) is a non-empty string of strict base64.
    bool document_valid = false;
    Bytes document;                        // its decoded bytes, when document_valid
    std::optional<Bytes> document_sha256;  // their SHA-256, computed as they were decoded
    // The display text of the "document_name" member (its last occurrence), when the body has
    // one: a string as itself, any other value as JSON text with numbers as the page wrote them;
    // at most NAME_TEXT_LIMIT bytes of it.
    std::optional<std::string> document_name;
    // The "certificate_id" member (its last occurrence): absent, an id (64 lower-case hex digits,
    // kept in `certificate_id`), or anything else (another JSON type, or a string of another form).
    CertificateIdMember certificate_id_member = CertificateIdMember::absent;
    std::string certificate_id;
    // What the signature produces, and for a PDF signature what it carries (each member's last
    // occurrence; the exchange refuses the shapes these hold as invalid).
    FormatMember format;
    TextMember reason;
    TextMember location;
    TextMember field_name;
    FlagMember certify;
    AppearanceMember appearance;
};

// How much of a "document_name" is kept: far more than the name shown, which is cut to 200
// characters, and little enough that any value costs nothing.
inline constexpr std::size_t NAME_TEXT_LIMIT = 1024;

// Nesting allowed in a request body; deeper bodies count as invalid JSON.
inline constexpr std::size_t MAX_BODY_JSON_DEPTH = 256;

// Parses the body as standard JSON; the text must already have passed is_utf8_body. Returns nullopt
// when it is not JSON: a syntax error, trailing data or a byte-order mark.
std::optional<SignRequestBody> parse_sign_body(std::string_view text);

// parse_sign_body over a body that arrives in pieces: each piece is read (and "document_bytes"
// decoded) as it comes, so no piece needs to be kept. The UTF-8 check stays the caller's.
class SignBodyReader {
public:
    // `expected_size` is the announced body length; it sizes the document buffer.
    explicit SignBodyReader(std::size_t expected_size);
    ~SignBodyReader();
    SignBodyReader(const SignBodyReader&) = delete;
    SignBodyReader& operator=(const SignBodyReader&) = delete;

    // Reads the next piece. Once the text is known not to be JSON, further pieces are ignored.
    void feed(std::string_view piece);
    // After the last piece: the body, or nullopt when the whole text was not JSON.
    std::optional<SignRequestBody> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel
