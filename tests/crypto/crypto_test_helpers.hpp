#pragma once

// Shared by the crypto tests: an in-memory signer, two independent envelope verifiers (OpenSSL's
// CMS API and GnuTLS's certtool) and OpenSSL-based readers of envelope contents.

#include "core/bytes.hpp"
#include "core/hex.hpp"
#include "crypto/signer.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <openssl/cms.h>

#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

struct Verification {
    bool ok = false;
    std::string detail;  // the verifier's own report
    Bytes content;       // the signed content the verifier returned (OpenSSL only)
};

struct VerifyOptions {
    // Certificates the verifiers may use to build the chain besides those in the envelope.
    std::vector<const X509*> extra_certs;
    // The content of a detached envelope.
    std::optional<Bytes> detached_content;
};

// OpenSSL CMS_verify with `root` as trust anchor (S/MIME signing purpose). Extra certificates
// are added to the trusted store (CMS_verify builds chains only from the envelope and the store).
Verification verify_with_openssl(ByteView envelope, const X509* root,
                                 const VerifyOptions& options = {});
// GnuTLS `certtool --p7-verify`; ok only with exit status 0 and "Signature status: ok".
// Extra certificates are added to the trusted set (certtool has no untrusted-chain option).
Verification verify_with_gnutls(ByteView envelope, const X509* root,
                                const VerifyOptions& options = {});

// Parsed view of an envelope through OpenSSL's CMS decoder.
struct EnvelopeView {
    std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo_free>> cms;
    CMS_SignerInfo* signer_info = nullptr;
};
EnvelopeView parse_envelope(ByteView envelope);

// The value of a signed attribute (by dotted OID) as the DER of its single ASN.1 value; fails the
// current test when the attribute is missing or has other than one value.
Bytes signed_attribute_value(const EnvelopeView& view, const std::string& oid);

// OpenSSL's DER re-encoding of the SignerInfo's signed attributes as a SET (tag 0x31), members
// sorted by their encodings; a strict DER encoder must have produced exactly these bytes.
Bytes reencoded_signed_attributes(const EnvelopeView& view);

// Whether `needle` occurs in `haystack`.
bool contains(ByteView haystack, ByteView needle);

// The bytes of a hexadecimal text; blanks and other separators between the digits are ignored.
Bytes hex_bytes(std::string_view hex);

}  // namespace quorvel::test
