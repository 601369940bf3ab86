#pragma once

// A token signer whose envelopes carry the issuer chain found in the set of certificates.

#include "crypto/signer.hpp"

#include <memory>
#include <vector>

namespace quorvel {

// Signs with another signer and carries, when that signer brings no chain of its own, the issuer
// certificates given (a token usually holds the signer's certificate only).
class ChainedSigner final : public Signer {
public:
    ChainedSigner(std::shared_ptr<Signer> inner, std::vector<X509Ptr> issuers)
        : inner_(std::move(inner)), issuers_(std::move(issuers)) {}

    X509* certificate() const override { return inner_->certificate(); }
    const std::vector<X509Ptr>& chain() const override {
        return inner_->chain().empty() ? issuers_ : inner_->chain();
    }
    Bytes sign(ByteView data_hash) override { return inner_->sign(data_hash); }
    void close() override { inner_->close(); }
    std::string signature_mismatch_message() const override {
        return inner_->signature_mismatch_message();
    }

    const std::shared_ptr<Signer>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<Signer> inner_;
    std::vector<X509Ptr> issuers_;
};

// The issuers of `cert` among `pool`, nearest first, up to a self-signed root when the pool has
// it; stops at the first certificate whose issuer is not there (and after ten links).
std::vector<X509Ptr> issuer_chain(const X509* cert, const std::vector<X509Ptr>& pool);

}  // namespace quorvel
