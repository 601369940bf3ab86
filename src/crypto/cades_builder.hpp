#pragma once

#include "core/bytes.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

namespace der {
class Encoder;
}

// Signature policies of the Brazilian PKI by name, each at the version named in its comment;
// only a policy with a digest in POLICY_HASHES can be used.
inline const std::map<std::string, std::string, std::less<>> POLICY_OIDS = {
    {"AD_RB", "2.16.76.1.7.1.1.2.3"},              // AD-RB v2.3
    {"AD_RB_V2_4", "2.16.76.1.7.1.1.2.4"},         // AD-RB v2.4
    {"AD_RT", "2.16.76.1.7.1.2.2.4"},              // AD-RT v2.4
    {"AD_RC", "2.16.76.1.7.1.4.2.4"},              // AD-RC v2.4
    {"AD_RA", "2.16.76.1.7.1.5.2.5"},              // AD-RA v2.5
    {"PADES_AD_RB_V1_3", "2.16.76.1.7.1.11.1.3"},  // PAdES AD-RB v1.3
};

// The signPolicyHash (SHA-256) that the AD-RB v2.3 document, PA_AD_RB_v2_3.der, carries at its
// end (not a digest of the file itself); signatures under that version refer to the policy by
// this value.
inline constexpr const char* AD_RB_POLICY_HASH_HEX =
    "b16e88bbf77322a67995b79078778ed3d0ea7c88587b6f6d518b715e8f76a3d5";
// The signPolicyHash (SHA-256) that the AD-RB v2.4 document, PA_AD_RB_v2_4.der, carries at its
// end; signatures under that version refer to the policy by this value.
inline constexpr const char* AD_RB_V2_4_POLICY_HASH_HEX =
    "1f3c904c44c392feef447e21faa7a04e85d9c0153346320f557b7042af5dcf13";

// The signPolicyHash (SHA-256) that the PAdES AD-RB v1.3 document, PA_PAdES_AD_RB_v1_3.der,
// carries at its end (the file's own digest is a different value and is not the reference).
// Signing period up to 2037-10-22; RSA and ECDSA keys.
inline constexpr const char* PADES_AD_RB_V1_3_POLICY_HASH_HEX =
    "23e4be4b9b362172e4ebb0e72b86a133ece5aad843d8651c6e38a0ba3f08fc60";

inline const std::map<std::string, std::string, std::less<>> POLICY_HASHES = {
    {"AD_RB", AD_RB_POLICY_HASH_HEX},
    {"AD_RB_V2_4", AD_RB_V2_4_POLICY_HASH_HEX},
    {"PADES_AD_RB_V1_3", PADES_AD_RB_V1_3_POLICY_HASH_HEX},
};

// Policies whose identifier carries the policy document's address as an SPuri qualifier.
inline const std::map<std::string, std::string, std::less<>> POLICY_URIS = {
    {"PADES_AD_RB_V1_3", "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_3.der"},
};

// The policy of every PDF signature, RSA or ECDSA.
inline constexpr const char* QUORVEL_PDF_SIGNATURE_POLICY = "PADES_AD_RB_V1_3";

// The policy of every RSA signature the agent makes.
inline constexpr const char* QUORVEL_SIGNATURE_POLICY = "AD_RB";
// The policy of every ECDSA signature: AD-RB v2.3 admits RSA signature algorithms only, so an
// ECDSA signature under it fails conformance checks however well-formed it is; v2.4 (signing
// period 2025-06-12 to 2037-10-22) is the first version that admits ECDSA.
inline constexpr const char* QUORVEL_EC_SIGNATURE_POLICY = "AD_RB_V2_4";

// The policy the agent signs under with a signature algorithm selector ("sha256_rsa",
// "sha256_ecdsa"): QUORVEL_EC_SIGNATURE_POLICY for ECDSA, QUORVEL_SIGNATURE_POLICY otherwise.
std::string signature_policy_for(std::string_view asn1_signed_digest_algo);

// The signing time as handed to the builder: an instant (system clock, UTC), or date and clock
// fields without a zone (read as UTC), or such fields with the UTC offset they were read at.
struct SigningTime {
    std::chrono::local_time<std::chrono::microseconds> fields{};
    std::optional<std::chrono::minutes> utc_offset;

    SigningTime() = default;
    template <typename Duration>
    SigningTime(std::chrono::sys_time<Duration> instant)  // NOLINT(google-explicit-constructor)
        : fields(std::chrono::floor<std::chrono::microseconds>(instant.time_since_epoch())),
          utc_offset(std::chrono::minutes(0)) {}
    template <typename Duration>
    explicit SigningTime(std::chrono::local_time<Duration> local,
                         std::optional<std::chrono::minutes> offset = std::nullopt)
        : fields(std::chrono::floor<std::chrono::microseconds>(local)), utc_offset(offset) {}
};

// Input of the envelope builder. `document_bytes` refers to the caller's buffer, which must stay
// alive and unchanged while the builder works on the record: a document can be tens of MiB and
// is copied only once, into the envelope.
struct CadesInput {
    ByteView document_bytes;
    // SHA-256 of exactly `document_bytes`, when the caller has already computed it (while the
    // document arrived); otherwise the builder hashes the document itself.
    std::optional<Bytes> document_sha256;
    Bytes signer_cert_der;
    std::vector<Bytes> cert_chain_der;
    Bytes raw_signature;
    SigningTime signing_time;
    std::string policy = QUORVEL_SIGNATURE_POLICY;
    std::string asn1_signed_digest_algo = "sha256_rsa";
    bool attached = true;
    // The signing-time attribute; a PDF signature leaves it out (its time is the dictionary's /M).
    bool signing_time_attribute = true;
};

// The policy part of the signature-policy-identifier attribute.
struct SignaturePolicy {
    std::string oid;
    Bytes hash;
    std::string uri;  // the SPuri qualifier; empty for none
};

// Builds CAdES-BES SignedData envelopes in two calls around the private-key operation: the
// signed attributes first, then the envelope with the signature value. Holds no state.
class CadesBuilder {
public:
    // DER of the signed attributes as SET OF (tag 0x31): the bytes whose SHA-256 is signed.
    Bytes compute_signed_attrs_der(const CadesInput& data) const;
    // DER of the whole ContentInfo.
    Bytes build(const CadesInput& data) const;
    // As build(data), reusing the bytes that compute_signed_attrs_der returned for this same
    // record, so that the document is not hashed a second time.
    Bytes build(const CadesInput& data, ByteView signed_attrs_der) const;
    // The attached envelope of build(data, signed_attrs_der) in two parts, the document's bytes
    // between them left out: a large document is then sent from its own buffer, never copied.
    std::pair<Bytes, Bytes> build_around_document(const CadesInput& data,
                                                  ByteView signed_attrs_der) const;

    static SignaturePolicy sig_policy(const std::string& policy);
    static std::chrono::sys_time<std::chrono::microseconds> utc_datetime_for_utctime(
        const SigningTime& when);

private:
    static void build_signed_attrs(der::Encoder& encoder, const CadesInput& data);
    void encode(der::Encoder& encoder, const CadesInput& data, ByteView signed_attrs_der) const;
};

}  // namespace quorvel
