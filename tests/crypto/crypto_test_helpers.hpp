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

// The signature-policy-identifier attribute (1.2.840.113549.1.9.16.2.15) of an envelope signed
// with an RSA key (AD-RB v2.3) or an EC key (AD-RB v2.4, the first version that admits ECDSA),
// written out here by hand: OID, id-sha256 and the policy's SHA-256.
inline constexpr const char* ID_SIG_POLICY_ID = "1.2.840.113549.1.9.16.2.15";
inline constexpr const char* AD_RB_V2_3_POLICY_ID_HEX =
    "303b0608604c010701010203302f300b06096086480165030402010420"
    "b16e88bbf77322a67995b79078778ed3d0ea7c88587b6f6d518b715e8f76a3d5";
inline constexpr const char* AD_RB_V2_4_POLICY_ID_HEX =
    "303b0608604c010701010204302f300b06096086480165030402010420"
    "1f3c904c44c392feef447e21faa7a04e85d9c0153346320f557b7042af5dcf13";
inline std::string policy_id_hex_for(bool rsa) {
    return rsa ? AD_RB_V2_3_POLICY_ID_HEX : AD_RB_V2_4_POLICY_ID_HEX;
}

// Whether `needle` occurs in `haystack`.
bool contains(ByteView haystack, ByteView needle);

// The bytes of a hexadecimal text; blanks and other separators between the digits are ignored.
Bytes hex_bytes(std::string_view hex);

}  // namespace quorvel::test
