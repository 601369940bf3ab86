#include "crypto/signer.hpp"

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "crypto/der.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <iterator>

namespace quorvel {
namespace {

// The magnitude of a non-negative INTEGER's contents, without its leading zero bytes.
ByteView unsigned_magnitude(const der::Tlv& integer) {
    if (integer.content.empty() || (integer.content[0] & 0x80) != 0) {
        throw InvalidValueError(std::string(messages::ecdsa_integer_invalid));
    }
    std::size_t skip = 0;
    while (skip < integer.content.size() && integer.content[skip] == 0) {
        ++skip;
    }
    return integer.content.subspan(skip);
}

}  // namespace

std::string Signer::signature_mismatch_message() const {
    return SignFailedError().user_message();
}

bool signature_verifies(const X509* certificate, ByteView data_hash, ByteView signature) {
    EVP_PKEY* key = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
    if (key == nullptr || data_hash.size() != 32 || signature.empty()) {
        ERR_clear_error();
        return false;
    }
    const bool rsa = is_rsa(key);
    if (!rsa && !is_ec(key)) {
        return false;
    }
    // The digest is checked as it is, never hashed again, as the signers sign it.
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const bool verified =
        ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
        (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1) &&
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
        EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data_hash.data(),
                        data_hash.size()) == 1;
    // A signature that does not verify leaves its reasons on the queue; none of them is a later
    // failure's.
    ERR_clear_error();
    return verified;
}

Bytes sha256_digestinfo(ByteView digest) {
    if (digest.size() != 32) {
        throw InvalidValueError(messages::digest_length_invalid(digest.size()));
    }
    constexpr std::size_t prefix_size = sizeof SHA256_DIGESTINFO_PREFIX;
    Bytes out(prefix_size + digest.size());
    std::copy_n(SHA256_DIGESTINFO_PREFIX, prefix_size, out.begin());
    std::copy(digest.begin(), digest.end(), out.begin() + prefix_size);
    return out;
}

Bytes ecdsa_raw_to_der(ByteView raw) {
    if (raw.empty() || raw.size() % 2 != 0) {
        throw InvalidValueError(messages::ecdsa_raw_length_invalid(raw.size()));
    }
    const std::size_t half = raw.size() / 2;
    der::Encoder encoder;
    encoder.start_sequence()
        .add_unsigned_integer(raw.first(half))
        .add_unsigned_integer(raw.subspan(half))
        .end_cons();
    return encoder.get_contents();
}

Bytes ecdsa_der_to_raw(ByteView der, std::size_t size) {
    der::Reader outer(der);
    const der::Tlv sequence = outer.next(der::SEQUENCE);
    outer.expect_end();
    der::Reader inner(sequence.content);
    const der::Tlv r = inner.next(der::INTEGER);
    const der::Tlv s = inner.next(der::INTEGER);
    inner.expect_end();

    Bytes out(2 * size, 0);
    std::size_t offset = 0;
    for (const der::Tlv* component : {&r, &s}) {
        const ByteView magnitude = unsigned_magnitude(*component);
        if (magnitude.size() > size) {
            throw InvalidValueError(messages::ecdsa_component_too_long(magnitude.size(), size));
        }
        std::copy(magnitude.begin(), magnitude.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(offset + size - magnitude.size()));
        offset += size;
    }
    return out;
}

}  // namespace quorvel
