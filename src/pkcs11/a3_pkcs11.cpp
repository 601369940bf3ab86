#include "pkcs11/a3_pkcs11.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"
#include "pkcs11/key_match.hpp"
#include "pkcs11/token_objects.hpp"

#include <openssl/x509.h>

#include <chrono>
#include <exception>
#include <string_view>

namespace quorvel {

using pkcs11::Pkcs11Error;
using pkcs11::Session;
using token::CertificateObject;
using token::find_certificates;
using token::logger;
using token::LoginDeclined;
using token::not_after;
using token::PinState;
using token::read_certificate_object;
using token::read_pin_state;
using token::throw_login_error;
using token::token_gone;
using token::try_parse;
using token::user_login;
using token::valid_now;

// ---- A3Pkcs11Signer ----

A3Pkcs11Signer::A3Pkcs11Signer(std::string driver_path, std::string_view pin,
                               std::optional<std::string> cert_id_hex, TokenPrompts prompts)
    : driver_path_(std::move(driver_path)), prompts_(std::move(prompts)) {
    // Every step that fails leaves by an exception; the members' destructors then close the
    // session (logout, close) and release the module, so a failed construction holds nothing.
    module_.emplace(token::load_driver(driver_path_));
    // The driver's error listing the slots is not translated.
    const std::vector<CK_SLOT_ID> slots = module_->slot_list(true);
    if (slots.empty()) {
        throw TokenNotFoundError();
    }
    CK_SLOT_ID slot = slots.front();
    if (cert_id_hex && !cert_id_hex->empty()) {
        // Text that is not hexadecimal matches nothing here and is refused after the login, as
        // with a single token.
        const std::optional<Bytes> wanted = from_hex(*cert_id_hex);
        slot = token::slot_holding(*module_, slots, [&wanted](const CertificateObject& cert) {
            return wanted && cert.id == *wanted;
        });
    }
    session_.emplace(token::open_read_only_session(*module_, slot));
    login(slot, pin);
    const Bytes value = locate_cert_and_key(cert_id_hex);

    X509Ptr cert = try_parse(value);
    if (!cert) {
        session_.reset();
        throw CertificateInvalidError(std::string(messages::token_certificate_invalid));
    }
    if (!valid_now(cert.get())) {
        const auto end = std::chrono::floor<std::chrono::seconds>(*not_after(cert.get()));
        session_.reset();
        throw CertificateExpiredError(end);
    }
    certificate_ = std::move(cert);
    ready_ = true;
    logger()->info("a3_pkcs11.token_loaded driver={} algorithm={}", driver_path_,
                   key_type_name(X509_get0_pubkey(certificate_.get())));
}

A3Pkcs11Signer::~A3Pkcs11Signer() {
    close();
}

void A3Pkcs11Signer::login(CK_SLOT_ID slot, std::string_view pin) {
    try {
        const PinState state = read_pin_state(*module_, slot);
        on_reader_ = state.on_reader;
        confirm_warning(state, prompts_);
        user_login(*session_, state, pin, prompts_);
    } catch (const Pkcs11Error& error) {
        if (error.rv() == CKR_USER_ALREADY_LOGGED_IN) {
            session_->adopt_login();
            return;
        }
        session_.reset();
        throw_login_error(error);
    } catch (const LoginDeclined&) {
        session_.reset();
        throw CertificateInvalidError(std::string(messages::token_login_declined));
    } catch (...) {
        session_.reset();
        throw;
    }
}

Bytes A3Pkcs11Signer::locate_cert_and_key(const std::optional<std::string>& cert_id_hex) {
    Session& session = *session_;
    const std::vector<CK_OBJECT_HANDLE> certificates = find_certificates(session);
    if (certificates.empty()) {
        throw CertificateInvalidError(std::string(messages::token_no_certificate));
    }
    std::optional<Bytes> wanted;
    if (cert_id_hex && !cert_id_hex->empty()) {
        wanted = token::parse_hex(*cert_id_hex);
    }

    struct Candidate {
        Bytes value;
        pkcs11::KeyChoice key;
    };
    std::optional<Candidate> fallback;
    for (CK_OBJECT_HANDLE object : certificates) {
        CertificateObject cert = read_certificate_object(session, object);
        if (wanted && cert.id != *wanted) {
            continue;
        }
        X509Ptr parsed = try_parse(cert.value);
        const std::optional<pkcs11::KeyChoice> key =
            pkcs11::find_certificate_key(session, parsed.get(), cert.id);
        if (!key) {
            continue;
        }
        if (parsed && valid_now(parsed.get())) {
            key_handle_ = key->key;
            always_authenticate_ = key->always_authenticate;
            return std::move(cert.value);
        }
        if (!fallback) {
            // Expired or unreadable: taken only when nothing valid follows, and loading then
            // fails on it with its own reason.
            fallback = Candidate{std::move(cert.value), *key};
        }
    }
    if (fallback) {
        key_handle_ = fallback->key.key;
        always_authenticate_ = fallback->key.always_authenticate;
        return std::move(fallback->value);
    }
    throw CertificateInvalidError(std::string(wanted ? messages::token_certificate_not_found
                                                     : messages::token_no_certificate_with_key));
}

CK_SLOT_ID A3Pkcs11Signer::slot_of_certificate(const std::vector<CK_SLOT_ID>& slots) const {
    const Bytes wanted = cert_to_der(certificate_.get());
    return token::slot_holding(
        *module_, slots, [&wanted](const CertificateObject& cert) { return cert.value == wanted; });
}

A3Pkcs11Signer::PinNeed A3Pkcs11Signer::pin_needed() {
    if (!session_lost_) {
        if (always_authenticate_ && !on_reader_) {
            return PinNeed{std::string(messages::pin_every_signature_reason), {}};
        }
        return {};
    }
    // The token was pulled out: nothing is asked until a token is back, and a locked PIN is not
    // asked at all.
    try {
        const std::vector<CK_SLOT_ID> slots = module_->slot_list(true);
        if (slots.empty()) {
            throw SignFailedError(std::string(messages::token_removed));
        }
        const PinState state = read_pin_state(*module_, slot_of_certificate(slots));
        on_reader_ = state.on_reader;
        if (state.on_reader) {
            return {};
        }
        return PinNeed{std::string(messages::pin_after_reconnect_reason), state.warning};
    } catch (const Pkcs11Error& error) {
        logger()->debug("a3_pkcs11.reconnect_check_failed: {}", error.what());
        throw SignFailedError(std::string(messages::token_removed));
    } catch (const SignFailedError&) {
        throw;
    } catch (const SignerError& error) {
        throw SignFailedError(error.user_message());
    }
}

void A3Pkcs11Signer::reopen(const std::optional<SharedSecret>& pin) {
    const std::vector<CK_SLOT_ID> slots = module_->slot_list(true);
    if (slots.empty()) {
        throw SignFailedError(std::string(messages::token_removed));
    }
    const CK_SLOT_ID slot = slot_of_certificate(slots);
    Session session = module_->open_session(slot, CKF_SERIAL_SESSION);
    try {
        const PinState state = read_pin_state(*module_, slot);
        on_reader_ = state.on_reader;
        if (!state.on_reader && !pin) {
            // The token came back between the question and now as one that wants a typed PIN.
            throw SignFailedError(std::string(messages::token_removed));
        }
        user_login(session, state, pin ? std::string_view(pin->str()) : std::string_view(),
                   prompts_);
    } catch (const Pkcs11Error& error) {
        if (error.rv() != CKR_USER_ALREADY_LOGGED_IN) {
            if (token_gone(error.rv())) {
                throw;
            }
            try {
                throw_login_error(error);
            } catch (const SignerError& translated) {
                logger()->warn("a3_pkcs11.relogin_refused code={}", translated.error_code());
                throw SignFailedError(translated.user_message());
            }
        }
        session.adopt_login();
    } catch (const SignFailedError&) {
        throw;
    } catch (const SignerError& error) {
        throw SignFailedError(error.user_message());
    }

    // The same certificate, found by its value: another token put in meanwhile does not sign.
    const Bytes wanted = cert_to_der(certificate_.get());
    for (CK_OBJECT_HANDLE object : find_certificates(session)) {
        const CertificateObject cert = read_certificate_object(session, object);
        if (cert.value != wanted) {
            continue;
        }
        if (auto key = pkcs11::find_certificate_key(session, certificate_.get(), cert.id)) {
            key_handle_ = key->key;
            always_authenticate_ = key->always_authenticate;
            session_.emplace(std::move(session));
            session_lost_ = false;
            logger()->info("a3_pkcs11.session_reopened driver={}", driver_path_);
            return;
        }
    }
    throw SignFailedError(std::string(messages::token_lacks_loaded_certificate));
}

Bytes A3Pkcs11Signer::sign_on_token(CK_MECHANISM_TYPE mechanism, ByteView input,
                                    const std::optional<SharedSecret>& pin) {
    try {
        if (session_lost_) {
            reopen(pin);
        }
        return session_->sign(mechanism, key_handle_, input, [&] {
            if (!always_authenticate_) {
                return;
            }
            if (on_reader_) {
                token::login_on_reader(*session_, CKU_CONTEXT_SPECIFIC, prompts_);
            } else if (!pin) {
                throw SignFailedError(std::string(messages::sign_pin_declined));
            } else {
                try {
                    session_->login(CKU_CONTEXT_SPECIFIC, pin->str());
                } catch (const Pkcs11Error& error) {
                    if (token_gone(error.rv())) {
                        throw;
                    }
                    try {
                        throw_login_error(error);
                    } catch (const SignerError& translated) {
                        throw SignFailedError(translated.user_message());
                    }
                }
            }
        });
    } catch (const Pkcs11Error& error) {
        if (!token_gone(error.rv())) {
            throw;
        }
        // The session died with the token: forget it (its closing calls fail and are ignored)
        // and keep the module, so that the next signature starts a new session.
        logger()->warn("a3_pkcs11.token_removed rv={}", error.what());
        session_.reset();
        session_lost_ = true;
        throw SignFailedError(std::string(messages::token_removed));
    }
}

Bytes A3Pkcs11Signer::sign(ByteView data_hash) {
    if (!ready_) {
        throw SignFailedError(std::string(messages::token_not_ready));
    }
    // The certificate never changes after construction, so its key is read without the lock.
    const EVP_PKEY* public_key = X509_get0_pubkey(certificate_.get());

    try {
        CK_MECHANISM_TYPE mechanism = 0;
        Bytes input;
        bool ec = false;
        if (public_key != nullptr && is_rsa(public_key)) {
            // CKM_RSA_PKCS pads but does not hash: the token gets the DigestInfo.
            mechanism = CKM_RSA_PKCS;
            input = sha256_digestinfo(data_hash);
        } else if (public_key != nullptr && is_ec(public_key)) {
            mechanism = CKM_ECDSA;
            input.assign(data_hash.begin(), data_hash.end());
            ec = true;
        } else {
            throw SignFailedError(messages::unsupported_key_type(key_type_name(public_key)));
        }

        PinNeed need;
        {
            std::lock_guard lock(sign_mutex_);
            if (!session_lost_ && (!session_ || !session_->is_open())) {
                throw SignFailedError(std::string(messages::token_not_ready));
            }
            need = pin_needed();
        }
        // The PIN is asked without the signing mutex: the dialog runs on the GUI thread, which
        // may itself be waiting for that mutex in close().
        std::optional<SharedSecret> pin;
        if (!need.reason.empty()) {
            if (prompts_.ask_pin) {
                pin = prompts_.ask_pin(need.reason, need.warning);
            }
            if (!pin) {
                throw SignFailedError(std::string(messages::sign_pin_declined));
            }
        }

        std::lock_guard lock(sign_mutex_);
        // close() may have run while this call waited.
        if (!ready_ || (!session_lost_ && (!session_ || !session_->is_open())) ||
            key_handle_ == CK_INVALID_HANDLE) {
            throw SignFailedError(std::string(messages::token_not_ready));
        }
        Bytes raw = sign_on_token(mechanism, input, pin);
        return ec ? ecdsa_raw_to_der(raw) : raw;
    } catch (const SignFailedError&) {
        throw;
    } catch (const Pkcs11Error& error) {
        logger()->debug("a3_pkcs11.sign_pkcs11_error: {}", error.what());
        throw SignFailedError(std::string(messages::token_sign_failed));
    } catch (...) {
        logger()->debug("a3_pkcs11.sign_unexpected_error: {}",
                        logging::format_trace(std::current_exception()));
        throw SignFailedError();
    }
}

std::string A3Pkcs11Signer::signature_mismatch_message() const {
    return std::string(messages::token_sign_failed);
}

void A3Pkcs11Signer::close() noexcept {
    ready_ = false;
    try {
        // Taking the signing mutex makes close wait for a signature in progress on another
        // thread: the session and the module stay until the token has answered.
        std::lock_guard lock(sign_mutex_);
        session_.reset();
        session_lost_ = false;
        if (module_) {
            module_->release();
        }
    } catch (...) {
        // close never raises; the only failure here would be the mutex itself.
    }
}

}  // namespace quorvel
