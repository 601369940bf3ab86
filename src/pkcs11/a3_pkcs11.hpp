#pragma once

// A3 certificates: the token signer, the listing of a token's certificates and of the tokens
// present, all through a PKCS#11 driver module named by its file path.

#include "crypto/signer.hpp"
#include "pkcs11/pkcs11_module.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A certificate found on a token, as offered to the user for choosing.
struct TokenCertificate {
    std::string cert_id_hex;  // CKA_ID in lower-case hex; empty when the token gives none
    std::string subject_cn;
    std::string valid_to;  // YYYY-MM-DD (UTC)
    bool is_expired = false;

    bool operator==(const TokenCertificate&) const = default;
};

// Signs with a private key held on a token, through one logged-in session kept open from
// construction until close().
class A3Pkcs11Signer final : public Signer {
public:
    // Loads the driver, opens a session on the first slot with a token, logs in with `pin` and
    // finds the certificate (the one whose CKA_ID is `cert_id_hex`, when given and not empty)
    // and its private key. Throws SignerError family errors; driver failures at the steps that
    // are not translated come out as pkcs11::Pkcs11Error, and a `cert_id_hex` that is not
    // hexadecimal as InvalidValueError. A failed construction leaves nothing open. The PIN is
    // read where it lies (the caller's wiped buffer) and not kept.
    A3Pkcs11Signer(std::string driver_path, std::string_view pin,
                   std::optional<std::string> cert_id_hex = std::nullopt);
    ~A3Pkcs11Signer() override;

    // Copying is forbidden: the signer owns a logged-in session and a use of the driver module,
    // which must be closed exactly once.
    A3Pkcs11Signer(const A3Pkcs11Signer&) = delete;
    A3Pkcs11Signer& operator=(const A3Pkcs11Signer&) = delete;

    X509* certificate() const override { return certificate_.get(); }
    const std::vector<X509Ptr>& chain() const override { return chain_; }

    // One token signature at a time; the session stays open between calls. Failures are
    // SignFailedError only.
    Bytes sign(ByteView data_hash) override;

    // Logs out, closes the session and releases the driver module. Waits for a signature in
    // progress. Idempotent; never throws.
    void close() noexcept override;

    // The driver path exactly as given to the constructor.
    const std::string& _driver_path() const noexcept { return driver_path_; }

private:
    void _login(std::string_view pin);
    // Sets the key handle and returns the DER value of the chosen certificate.
    Bytes _locate_cert_and_key(const std::optional<std::string>& cert_id_hex);

    std::string driver_path_;
    std::optional<pkcs11::Module> module_;
    std::optional<pkcs11::Session> session_;  // declared after module_: closed before it
    X509Ptr certificate_;
    std::vector<X509Ptr> chain_;
    CK_OBJECT_HANDLE key_handle_ = CK_INVALID_HANDLE;
    std::atomic<bool> ready_{false};
    std::mutex sign_mutex_;
};

// The user message for a driver error: a fixed text for CKR_SESSION_HANDLE_INVALID, else the
// error's text form ("CKR_DEVICE_ERROR (0x30)").
std::string _pkcs11_user_message(const pkcs11::Pkcs11Error& error);

// Logs in to the first token once with `pin` and summarises every certificate that has a private
// key of the same CKA_ID, in token order (expired ones included). Releases everything before
// returning, on every path.
std::vector<TokenCertificate> discover_certificates(const std::string& driver_path,
                                                    std::string_view pin);

// The labels of the tokens present, in slot order; "slot {id}" for a token whose information
// cannot be read. Needs no PIN.
std::vector<std::string> list_tokens(const std::string& driver_path);

}  // namespace quorvel
