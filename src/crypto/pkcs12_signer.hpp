#pragma once

#include "core/secret.hpp"
#include "crypto/signer.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Signer for a PKCS#12 file. The private key is never kept: every signature reads and decrypts
// the file again and frees the key before returning.
class Pkcs12Signer final : public Signer {
public:
    // The signer shares the password's buffer with whoever handed it over (the settings hold it
    // too), so it lives in one wiped buffer only.
    Pkcs12Signer(std::string pfx_path, SharedSecret password);
    // For callers that hold the password as plain text (tools, tests): the characters are copied
    // once, into the signer's own wiped buffer.
    Pkcs12Signer(std::string pfx_path, std::string_view password);

    X509* certificate() const override { return certificate_.get(); }
    const std::vector<X509Ptr>& chain() const override { return chain_; }
    // Refuses, without signing, a file that no longer holds the loaded certificate's key or that
    // lost the MAC it had when loaded.
    Bytes sign(ByteView data_hash) override;
    std::string signature_mismatch_message() const override;

private:
    // What one decoding of the file yields; the key is freed with this object.
    struct Contents {
        EvpPkeyPtr key;
        X509Ptr certificate;
        std::vector<X509Ptr> chain;
    };

    // The file read and parsed as PKCS#12, not yet decrypted; refuses what is not such a file.
    Pkcs12Ptr open_pfx() const;
    Contents decode(Pkcs12Ptr p12) const;
    // The private key for one signature. The certificates were read when the file was loaded:
    // where the file allows, only the key is decrypted; otherwise the file is decoded as a whole,
    // as when it was loaded. Either way the key must belong to the certificate loaded.
    EvpPkeyPtr read_key() const;
    void load();

    std::string pfx_path_;
    SharedSecret password_;
    X509Ptr certificate_;
    std::vector<X509Ptr> chain_;
    // Whether the file had a MAC when it was loaded: one that has lost it since was rewritten by
    // someone who did not need the password.
    bool had_mac_ = false;
};

}  // namespace quorvel
