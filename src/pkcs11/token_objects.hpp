#pragma once

// The search for certificates on a token: the certificate objects of a session, their values and
// CKA_IDs, whether a value is a usable certificate, and which token holds a given certificate.

#include "core/bytes.hpp"
#include "crypto/openssl_util.hpp"
#include "pkcs11/pkcs11_module.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::token {

// A hexadecimal CKA_ID as bytes; InvalidValueError for other text.
Bytes parse_hex(std::string_view text);

// The end of validity to the microsecond, read as an A1 file's is, so that a token certificate
// counts as expired from the first instant after it rather than from the next whole second.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> not_after(const X509* cert);

// A certificate counts as valid up to and including its notAfter; notBefore is not tested.
bool valid_now(const X509* cert);

// Parses a token's certificate value; nullptr when it is not one (or its end of validity cannot
// be read).
X509Ptr try_parse(ByteView der);

// Every certificate object the session sees; a driver refusal comes out as
// CertificateInvalidError.
std::vector<CK_OBJECT_HANDLE> find_certificates(pkcs11::Session& session);

struct CertificateObject {
    Bytes value;
    Bytes id;  // empty when the token gives no CKA_ID
};

CertificateObject read_certificate_object(pkcs11::Session& session, CK_OBJECT_HANDLE object);

// Of `slots` (not empty), the first whose token shows a certificate object for which `match`
// holds, looked for without a login; the first slot when none does, or when there is only one
// (which is then not searched, so one token costs no driver call here). Tokens that fail the
// search are passed over.
CK_SLOT_ID slot_holding(const pkcs11::Module& module, const std::vector<CK_SLOT_ID>& slots,
                        const std::function<bool(const CertificateObject&)>& match);

}  // namespace quorvel::token
