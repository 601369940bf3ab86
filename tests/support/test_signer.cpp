#include "support/test_signer.hpp"

#include "core/errors.hpp"

#include <openssl/rsa.h>

#include <stdexcept>

namespace quorvel::test {

Bytes reference_sign(EVP_PKEY* key, ByteView digest) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        (EVP_PKEY_is_a(key, "RSA") &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error(openssl_error_text("reference_sign setup"));
    }
    std::size_t size = 0;
    EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size());
    Bytes signature(size);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, digest.data(), digest.size()) <= 0) {
        throw std::runtime_error(openssl_error_text("reference_sign"));
    }
    signature.resize(size);
    return signature;
}

TestSigner::TestSigner(X509Ptr certificate, EvpPkeyPtr key, std::vector<X509Ptr> chain)
    : certificate_(std::move(certificate)), key_(std::move(key)), chain_(std::move(chain)) {}

TestSigner::TestSigner(Issued identity, std::vector<X509Ptr> chain)
    : TestSigner(std::move(identity.cert), std::move(identity.key), std::move(chain)) {}

Bytes TestSigner::sign(ByteView data_hash) {
    ++sign_calls;
    digests.emplace_back(data_hash.begin(), data_hash.end());
    if (on_sign) {
        on_sign();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (fixed_signature) {
        return *fixed_signature;
    }
    if (!key_) {
        throw SignFailedError("assinatura de teste recusada");
    }
    return reference_sign(key_.get(), data_hash);
}

void TestSigner::close() {
    ++close_calls;
    if (on_close) {
        on_close();
    }
    if (close_throws) {
        throw std::runtime_error("close failed on purpose");
    }
}

}  // namespace quorvel::test
