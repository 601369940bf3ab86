#pragma once

// Which private key on a token belongs to a certificate. Tokens pair them by CKA_ID, but some
// ship keys whose CKA_ID does not match their certificate's, so the pairing is checked against
// the public key: RSA by the modulus, EC by the token's public-key object or, where there is
// none (a private EC key carries no point), by a trial signature that the certificate verifies.

#include "core/bytes.hpp"
#include "pkcs11/pkcs11_module.hpp"

#include <openssl/x509.h>

#include <optional>

namespace quorvel::pkcs11 {

struct KeyChoice {
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    // The key asks for the PIN before every use (CKA_ALWAYS_AUTHENTICATE).
    bool always_authenticate = false;
};

// The private key of the certificate object with CKA_ID `id` whose value is `cert` (null when the
// value is not a readable certificate: then only the CKA_ID pairs them). A key of the same CKA_ID
// is taken unless its public part is known to differ; otherwise every private key of the token is
// looked at and the one whose public part is the certificate's is taken. std::nullopt when none
// fits. Driver errors come out as Pkcs11Error, except in a trial signature, whose failure only
// means the key does not fit.
std::optional<KeyChoice> find_certificate_key(Session& session, const X509* cert, const Bytes& id);

}  // namespace quorvel::pkcs11
