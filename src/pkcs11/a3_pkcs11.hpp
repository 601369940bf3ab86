#pragma once

// A3 certificates: the token signer, through a PKCS#11 driver module named by its file path. The
// listing of tokens and of their certificates is in token_discovery.hpp, included here for the
// callers that use both.

#include "core/secret.hpp"
#include "crypto/signer.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "pkcs11/token_discovery.hpp"
#include "pkcs11/token_login.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Signs with a private key held on a token, through one logged-in session kept open from
// construction until close().
class A3Pkcs11Signer final : public Signer {
public:
    // Loads the driver, opens a session on the token that holds the certificate (the one whose
    // CKA_ID is `cert_id_hex`, when given and not empty, looked for on every token present before
    // any login; else the first token), logs in with `pin` and finds the certificate and its
    // private key. Throws SignerError family errors; driver failures at the steps that
    // are not translated come out as pkcs11::Pkcs11Error, and a `cert_id_hex` that is not
    // hexadecimal as InvalidValueError. A failed construction leaves nothing open. The PIN is
    // read where it lies (the caller's wiped buffer) and not kept.
    //
    // On a reader with its own keypad the PIN is typed there and `pin` is not used. `prompts`
    // reach the person: for the warnings before the login, and later, during signatures, when
    // the token was pulled out and put back (a new session, whose PIN is always asked again) or
    // when the key asks for its PIN before every signature.
    A3Pkcs11Signer(std::string driver_path, std::string_view pin,
                   std::optional<std::string> cert_id_hex = std::nullopt,
                   TokenPrompts prompts = {});
    ~A3Pkcs11Signer() override;

    // Copying is forbidden: the signer owns a logged-in session and a use of the driver module,
    // which must be closed exactly once.
    A3Pkcs11Signer(const A3Pkcs11Signer&) = delete;
    A3Pkcs11Signer& operator=(const A3Pkcs11Signer&) = delete;

    X509* certificate() const override { return certificate_.get(); }
    const std::vector<X509Ptr>& chain() const override { return chain_; }

    // One token signature at a time; the session stays open between calls. Failures are
    // SignFailedError only. A token pulled out fails the signature with messages::token_removed;
    // the next signature opens a new session on the token that holds this certificate (the
    // first token present when none shows it) and asks for the PIN.
    Bytes sign(ByteView data_hash) override;
    // A token that answers with a signature its certificate does not verify gets the same text as
    // any other failed signature on it.
    std::string signature_mismatch_message() const override;

    // Logs out, closes the session and releases the driver module. Waits for a signature in
    // progress. Idempotent; never throws.
    void close() noexcept override;

    // The driver path exactly as given to the constructor.
    const std::string& driver_path() const noexcept { return driver_path_; }

private:
    void login(CK_SLOT_ID slot, std::string_view pin);
    // Sets the key handle and returns the DER value of the chosen certificate.
    Bytes locate_cert_and_key(const std::optional<std::string>& cert_id_hex);

    // With the signing mutex held: what the PIN of the next signature must be asked for, if at
    // all (the reason text; empty for none), and the token's warning.
    struct PinNeed {
        std::string reason;
        std::string warning;
    };
    PinNeed pin_needed();
    // After the token was pulled out: of the tokens present (`slots`, not empty), the one that
    // shows this signer's certificate, else the first.
    CK_SLOT_ID slot_of_certificate(const std::vector<CK_SLOT_ID>& slots) const;
    // With the signing mutex held, after the token was pulled out: a new session on the token
    // present, logged in with `pin`, and the key of this certificate found on it again.
    void reopen(const std::optional<SharedSecret>& pin);
    Bytes sign_on_token(CK_MECHANISM_TYPE mechanism, ByteView input,
                        const std::optional<SharedSecret>& pin);

    std::string driver_path_;
    TokenPrompts prompts_;
    std::optional<pkcs11::Module> module_;
    std::optional<pkcs11::Session> session_;  // declared after module_: closed before it
    X509Ptr certificate_;
    std::vector<X509Ptr> chain_;
    CK_OBJECT_HANDLE key_handle_ = CK_INVALID_HANDLE;
    bool always_authenticate_ = false;  // the key asks for its PIN before every signature
    bool on_reader_ = false;            // the PIN is typed on the reader's keypad
    bool session_lost_ = false;         // the token was pulled out; a new session is needed
    std::atomic<bool> ready_{false};
    std::mutex sign_mutex_;
};

}  // namespace quorvel
