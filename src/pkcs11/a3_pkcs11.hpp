#pragma once

// A3 certificates: the token signer, the listing of a token's certificates and of the tokens
// present, all through a PKCS#11 driver module named by its file path.

#include "core/secret.hpp"
#include "crypto/signer.hpp"
#include "pkcs11/pkcs11_module.hpp"

#include <atomic>
#include <functional>
#include <future>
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

// Texts of the token's PIN state, shown to the person before a login.
inline constexpr const char* PIN_FINAL_TRY_WARNING =
    "Atenção: resta apenas uma tentativa antes de bloquear o token.";
inline constexpr const char* PIN_COUNT_LOW_WARNING =
    "Atenção: o token já recusou um PIN; restam poucas tentativas antes de bloquear o token.";
inline constexpr const char* PIN_LOCKED_WARNING =
    "O PIN do token está bloqueado; nenhuma tentativa de PIN foi feita. Desbloqueie-o com o PUK "
    "no gerenciador do fabricante.";
// Shown while a reader with its own keypad waits for the PIN.
inline constexpr const char* PIN_PAD_MESSAGE = "Digite o PIN no teclado do leitor.";
// A signature on a token that was pulled out.
inline constexpr const char* TOKEN_REMOVED_MESSAGE =
    "O token foi removido. Reconecte-o e tente novamente.";
// Why the PIN is asked during a signature.
inline constexpr const char* PIN_AFTER_RECONNECT_REASON =
    "O token foi reconectado. Digite o PIN do token para continuar a assinatura.";
inline constexpr const char* PIN_EVERY_SIGNATURE_REASON =
    "Este certificado pede o PIN do token a cada assinatura.";

// What token work asks of the person at the computer. Each member may be left empty: then no PIN
// can be asked, a warning goes to the log only, and a reader's keypad is waited for without a
// message. They are called from whichever thread works on the token (a signature runs on the
// service's thread), and each blocks until it has its answer.
struct TokenPrompts {
    // Asks for the token's PIN, saying why and, when not empty, the token's PIN-state warning.
    // std::nullopt when the person cancels.
    std::function<std::optional<SharedSecret>(const std::string& reason,
                                              const std::string& warning)>
        ask_pin;
    // Before a login with a PIN typed earlier: shows the warning and answers whether to go on.
    std::function<bool(const std::string& warning)> confirm_login;
    // Shows `message` until `done` is ready, and returns only then.
    std::function<void(const std::string& message, const std::shared_future<void>& done)>
        wait_on_reader;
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
    // SignFailedError only. A token pulled out fails the signature with TOKEN_REMOVED_MESSAGE;
    // the next signature opens a new session on the token present and asks for the PIN.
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

// The user message for a driver error: a fixed text for CKR_SESSION_HANDLE_INVALID, else the
// error's text form ("CKR_DEVICE_ERROR (0x30)").
std::string pkcs11_user_message(const pkcs11::Pkcs11Error& error);

// Logs in to the first token once with `pin` and summarises every certificate that has a private
// key of the same CKA_ID, in token order (expired ones included). Releases everything before
// returning, on every path.
std::vector<TokenCertificate> discover_certificates(const std::string& driver_path,
                                                    std::string_view pin,
                                                    const TokenPrompts& prompts = {});

// Whether the first token present is in a reader with its own keypad, where the PIN is typed
// instead of in the window. False when that cannot be told (no token, driver failure).
bool token_has_pin_pad(const std::string& driver_path);

// The labels of the tokens present, in slot order; "slot {id}" for a token whose information
// cannot be read. Needs no PIN.
std::vector<std::string> list_tokens(const std::string& driver_path);

}  // namespace quorvel
