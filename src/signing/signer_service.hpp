#pragma once

// Opening the configured signer (a PKCS#12 file or a token), replacing and closing the one it
// replaces, and the passwords and PINs typed for it during this run.

#include "core/secret.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "signing/certificate_set.hpp"

#include <spdlog/logger.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class AgentState;
class Signer;
class SignerError;

// Names one configured signer, whose secrets are held under that name. The settings hold one
// today, the [cert] table, and its open signer is the agent's active signer.
using SignerId = std::string;
inline constexpr std::string_view CONFIGURED_SIGNER = "cert";

// The secrets of one signer, held for this run only and never written anywhere.
struct SignerSecrets {
    SharedSecret file_password;
    SharedSecret token_pin;
};

// What opening a signer asks of the person at the computer; the window answers with dialogs,
// tests with a script.
class SignerPrompts {
public:
    virtual ~SignerPrompts() = default;

    // The password of the PKCS#12 file named `file_name`; nullopt when skipped or left blank.
    virtual std::optional<SharedSecret> ask_file_password(const std::string& file_name) = 0;
    // The token's PIN; nullopt when skipped or left blank.
    virtual std::optional<SharedSecret> ask_token_pin() = 0;
    // What token work asks while the token is opened and, later, during its signatures.
    virtual TokenPrompts token_prompts() = 0;
    // Tells the person that opening failed, in `message`.
    virtual void report_failure(const std::string& message) = 0;
};

// Opens the configured signers, makes them active in the agent's state, closes the ones they
// replace, and holds each signer's secrets for the run. Not for concurrent openings: the window
// opens signers on its own thread, one at a time; the secrets may be read from any thread.
class SignerService {
public:
    explicit SignerService(AgentState& state);
    // Stops the set of certificates (see start_certificate_set) and wipes the secrets held; the
    // active signer stays with the state, whose owner closes it.
    ~SignerService();

    // Holds a state reference and secrets that must not be duplicated.
    SignerService(const SignerService&) = delete;
    SignerService& operator=(const SignerService&) = delete;

    AgentState& state() const { return state_; }

    // Starts the user's set of certificates and registers it with the state, where the service
    // and the window find it. Once, before the configured certificate is opened; the set then
    // follows what this service opens.
    std::shared_ptr<CertificateSet> start_certificate_set(CertificateSetOptions options = {});
    // The set started, or null.
    const std::shared_ptr<CertificateSet>& certificate_set() const { return set_; }

    // Asks once for the password of the saved file, or the PIN of the saved token, and makes the
    // opened certificate the active signer. A skipped prompt or a failure leaves no active
    // signer and no secret held; failures are logged on `log` and reported through `prompts`.
    void open_configured(SignerPrompts& prompts, const std::shared_ptr<spdlog::logger>& log);

    // Opens the PKCS#12 file at `path` with `password`; on success it becomes the configured
    // file, its password is held and the signer replaces the active one, which is closed. On
    // failure the active signer is closed and none is left; the error (SignerError family, or
    // another exception from a broken file) reaches the caller.
    std::shared_ptr<Signer> open_file(const std::string& path, const SharedSecret& password,
                                      const std::shared_ptr<spdlog::logger>& log);
    // Closes the active signer first (the token is let go before it is opened again), then opens
    // the token of `driver` with `pin`, on the certificate of CKA_ID `cert_id_hex` (empty: the
    // first). On success the token becomes the configured one, its PIN is held and the signer is
    // active. On failure no signer is active, a refused PIN is forgotten, and the error reaches
    // the caller.
    std::shared_ptr<Signer> open_token(const std::string& driver, const SharedSecret& pin,
                                       const std::string& cert_id_hex, SignerPrompts& prompts,
                                       const std::shared_ptr<spdlog::logger>& log);
    // The certificates of the token of `driver`, logged in with `pin`. A refused PIN is
    // forgotten before the error reaches the caller.
    std::vector<TokenCertificate> list_token_certificates(const std::string& driver,
                                                          const SharedSecret& pin,
                                                          SignerPrompts& prompts);

    // Makes `signer` the active one; the one it replaces is closed (a failing close is logged on
    // `log` at debug level and ignored). nullptr leaves none.
    void install(std::shared_ptr<Signer> signer, const std::shared_ptr<spdlog::logger>& log);

    // Whether opening the token of `driver` on `cert_id_hex` with the PIN `typed` (empty: the PIN
    // held) would give something other than the active signer.
    bool token_reload_needed(const std::string& driver, const std::string& cert_id_hex,
                             const SharedSecret& typed) const;
    // The password typed, else the one held when `path` is the configured file, else none.
    SharedSecret effective_file_password(const std::string& path, SharedSecret typed) const;
    // The PIN typed, else the one held.
    SharedSecret effective_token_pin(SharedSecret typed) const;

    // A copy of the handles on the secrets held for `id` (empty handles for an unknown id).
    SignerSecrets secrets(std::string_view id = CONFIGURED_SIGNER) const;
    void remember_file_password(SharedSecret password, std::string_view id = CONFIGURED_SIGNER);
    void remember_token_pin(SharedSecret pin, std::string_view id = CONFIGURED_SIGNER);
    // After the token refused `pin` (a wrong or locked PIN): the PIN held for `id` is wiped if it
    // is that PIN, so that no later listing or load tries it again by itself.
    void forget_refused_pin(const SignerError& refusal, const SharedSecret& pin,
                            std::string_view id = CONFIGURED_SIGNER);
    // Overwrites every secret held, for every holder of its buffer (a file signer shares its
    // password's), and lets go of them; the set's too, whose signers are closed.
    void forget_secrets();

private:
    void open_configured_file(SignerPrompts& prompts, const std::shared_ptr<spdlog::logger>& log);
    void open_configured_token(SignerPrompts& prompts, const std::shared_ptr<spdlog::logger>& log);
    void forget_token_pin(std::string_view id);
    void forget_file_password(std::string_view id);

    AgentState& state_;
    mutable std::mutex secrets_mutex_;
    std::map<SignerId, SignerSecrets, std::less<>> secrets_;
    std::shared_ptr<CertificateSet> set_;
};

}  // namespace quorvel
