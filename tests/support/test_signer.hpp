#pragma once

#include "crypto/signer.hpp"
#include "support/test_pki.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace quorvel::test {

// The signature an honest key source returns for a digest: PKCS#1 v1.5 over DigestInfo for RSA,
// DER ECDSA for EC keys. Computed with OpenSSL independently of the code under test.
Bytes reference_sign(EVP_PKEY* key, ByteView digest);

// The test double of the Signer contract. With a key it signs for real (reference_sign); without
// one it refuses with SignFailedError. It records every call, and a test can make sign() or
// close() fail or block on demand.
class TestSigner final : public Signer {
public:
    // No certificate and no key.
    TestSigner() = default;
    explicit TestSigner(X509Ptr certificate, EvpPkeyPtr key = nullptr,
                        std::vector<X509Ptr> chain = {});
    explicit TestSigner(Issued identity, std::vector<X509Ptr> chain = {});

    X509* certificate() const override { return certificate_.get(); }
    const std::vector<X509Ptr>& chain() const override { return chain_; }
    Bytes sign(ByteView data_hash) override;
    void close() override;

    // Set by tests.
    std::function<void()> on_sign;         // run first by sign(): to throw, block or count
    std::exception_ptr failure;            // thrown by sign() when set
    std::optional<Bytes> fixed_signature;  // returned instead of a real signature when set
    std::function<void()> on_close;        // run by close()
    bool close_throws = false;

    // Read by tests.
    std::atomic<int> sign_calls{0};
    std::vector<Bytes> digests;  // every digest sign() was given, in order
    int close_calls = 0;

private:
    X509Ptr certificate_;
    EvpPkeyPtr key_;
    std::vector<X509Ptr> chain_;
};

}  // namespace quorvel::test
