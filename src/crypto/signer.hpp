#pragma once

#include "core/bytes.hpp"
#include "crypto/openssl_util.hpp"

#include <string>
#include <vector>

namespace quorvel {

// The contract of every key source: its certificate, the chain that travels with it, and the
// signature of a precomputed SHA-256 digest of the CMS signed attributes.
class Signer {
public:
    virtual ~Signer() = default;

    // The signer's own certificate, owned by the signer; may be null.
    virtual X509* certificate() const = 0;
    // Further certificates for the envelope, in the key source's order.
    virtual const std::vector<X509Ptr>& chain() const = 0;
    // RSA: PKCS#1 v1.5 over DigestInfo(SHA-256, data_hash). EC: DER ECDSA-Sig-Value.
    // Failures are SignerError family errors only.
    virtual Bytes sign(ByteView data_hash) = 0;
    // Releases what the signer keeps open; signers with nothing to release keep this no-op.
    virtual void close() {}
    // What the user is told when a signature this signer returned does not verify with its
    // certificate: the key that made it is not the certificate's.
    virtual std::string signature_mismatch_message() const;
};

// Whether `signature` (as Signer::sign returns it) is a signature of the SHA-256 digest
// `data_hash` by the key of `certificate`: RSA PKCS#1 v1.5 or ECDSA. False for other keys.
bool signature_verifies(const X509* certificate, ByteView data_hash, ByteView signature);

// DER of DigestInfo for SHA-256 up to the digest's OCTET STRING header (19 bytes).
inline constexpr std::uint8_t SHA256_DIGESTINFO_PREFIX[19] = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// The 51-byte DigestInfo of a 32-byte digest; other lengths throw InvalidValueError.
Bytes sha256_digestinfo(ByteView digest);

// r‖s (equal halves) to DER ECDSA-Sig-Value; empty or odd input throws InvalidValueError.
Bytes ecdsa_raw_to_der(ByteView raw);

// DER ECDSA-Sig-Value to r‖s with each half exactly `size` bytes; throws InvalidValueError.
Bytes ecdsa_der_to_raw(ByteView der, std::size_t size);

}  // namespace quorvel
