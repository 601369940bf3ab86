#pragma once

// A SoftHSMv2 token in a temporary directory: its own configuration (SOFTHSM2_CONF), one token
// labelled "test" with user PIN 123456, and keys and certificates imported with pkcs11-tool.

#include "support/shell.hpp"
#include "support/test_pki.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::test {

class SoftHsmToken {
public:
    static constexpr const char* MODULE = "/usr/lib/softhsm/libsofthsm2.so";
    static constexpr const char* PIN = "123456";
    static constexpr const char* LABEL = "test";

    // Sets SOFTHSM2_CONF for the process (the module reads it at C_Initialize) and initialises
    // the token. No module may be loaded while tokens are switched.
    SoftHsmToken();
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    // One more token, labelled `label`, with the same PINs, in the next free slot.
    void add_token(std::string_view label);

    // Imports the certificate and, when `with_key`, its private key, both with CKA_ID `id_hex`,
    // on the token labelled `token`.
    void import(const Issued& pair, std::string_view id_hex, bool with_key = true,
                std::string_view token = LABEL);
    void import_certificate(const X509* cert, std::string_view id_hex,
                            std::string_view token = LABEL);
    void import_key(const EVP_PKEY* key, std::string_view id_hex, std::string_view token = LABEL);

    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    void run(const std::string& command) const;

    TempDir dir_;
    std::optional<std::string> previous_conf_;
    int counter_ = 0;
};

// `openssl cms -verify` of a DER envelope with the given certificates as trusted ones.
struct CliVerification {
    bool ok = false;
    std::string output;
    Bytes content;  // the signed content the verifier wrote out
};
CliVerification openssl_cms_verify(ByteView envelope, const std::vector<const X509*>& trusted);

}  // namespace quorvel::test
