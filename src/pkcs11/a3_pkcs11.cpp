#include "pkcs11/a3_pkcs11.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"
#include "pkcs11/key_match.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <exception>
#include <string_view>
#include <thread>

namespace quorvel {
namespace {

using pkcs11::Pkcs11Error;
using pkcs11::Session;

constexpr std::string_view NOT_READY = "Token não está pronto para assinar.";
// A signature the token could not make, whatever the driver's reason.
constexpr std::string_view TOKEN_SIGN_FAILED = "Falha ao assinar no token A3.";

const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> instance =
        logging::get("quorvel.crypto.a3_pkcs11");
    return instance;
}

Bytes parse_hex(std::string_view text) {
    if (auto bytes = from_hex(text)) {
        return std::move(*bytes);
    }
    throw InvalidValueError(fmt::format("Identificador de certificado não hexadecimal: {}", text));
}

// The end of validity to the microsecond, read as an A1 file's is, so that a token certificate
// counts as expired from the first instant after it rather than from the next whole second.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> not_after(const X509* cert) {
    try {
        return asn1_time_to_utc(X509_get0_notAfter(cert));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// A certificate counts as valid up to and including its notAfter; notBefore is not tested.
bool valid_now(const X509* cert) {
    const auto end = not_after(cert);
    return end.has_value() && std::chrono::system_clock::now() <= *end;
}

// Parses a token's certificate value; std::nullopt when it is not one (or its end of validity
// cannot be read).
X509Ptr try_parse(ByteView der) {
    try {
        X509Ptr cert = parse_der_certificate(der);
        if (cert && not_after(cert.get()).has_value()) {
            return cert;
        }
    } catch (const std::exception&) {
    }
    return nullptr;
}

// The start of every token operation. The PKCS#11 support it relies on is part of this program
// (the standard Cryptoki header and dlopen, pkcs11_module.hpp), not an optional component that an
// installation may lack, so it is always present: Pkcs11LibraryMissingError, which the error
// family keeps for installations without that support, cannot occur in this build.
pkcs11::Module load_driver(const std::string& driver_path) {
    try {
        return pkcs11::Module(driver_path);
    } catch (const pkcs11::ModuleRefusedError& error) {
        logger()->warn("a3_pkcs11.driver_refused driver={}", driver_path);
        throw Pkcs11DriverNotFoundError(error.what());
    } catch (const pkcs11::ModuleLoadError& error) {
        logger()->debug("a3_pkcs11.driver_load_failed driver={} reason={}", driver_path,
                        error.what());
        throw Pkcs11DriverNotFoundError(fmt::format("Falha ao carregar o driver: {}", driver_path));
    }
}

// The first slot that holds a token; the driver's error here is not translated.
CK_SLOT_ID first_token_slot(const pkcs11::Module& module) {
    const std::vector<CK_SLOT_ID> slots = module.slot_list(true);
    if (slots.empty()) {
        throw TokenNotFoundError();
    }
    return slots.front();
}

Session open_read_only_session(const pkcs11::Module& module, CK_SLOT_ID slot) {
    try {
        return module.open_session(slot, CKF_SERIAL_SESSION);
    } catch (const Pkcs11Error& error) {
        throw CertificateInvalidError(pkcs11_user_message(error));
    }
}

// The family error for a refused login.
[[noreturn]] void throw_login_error(const Pkcs11Error& error) {
    switch (error.rv()) {
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
            throw TokenPinIncorrectError();
        case CKR_PIN_LEN_RANGE:
            throw TokenPinIncorrectError(
                "O PIN informado não tem o número de dígitos que o token aceita.");
        case CKR_PIN_LOCKED:
            throw TokenLockedError();
        case CKR_USER_PIN_NOT_INITIALIZED:
            throw TokenLockedError(
                "O PIN do token ainda não foi definido. Defina-o no gerenciador do fabricante.");
        case CKR_PIN_EXPIRED:
            throw TokenLockedError(
                "O PIN do token expirou. Troque-o no gerenciador do fabricante e tente "
                "novamente.");
        default:
            throw CertificateInvalidError(pkcs11_user_message(error));
    }
}

// The person declined a login (a cancelled PIN dialog or a warning answered no); no PIN went to
// the token.
struct LoginDeclined {};

constexpr std::string_view LOGIN_DECLINED_TEXT =
    "Login no token cancelado; nenhuma tentativa de PIN foi feita.";
constexpr std::string_view SIGN_PIN_DECLINED_TEXT =
    "Assinatura cancelada: o PIN do token não foi informado.";

// The return values with which a driver tells that the token, and with it the session, is gone.
bool token_gone(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

// The token's PIN state, read before every login so that a try is never spent blind.
struct PinState {
    bool on_reader = false;
    std::string warning;  // empty when the token reports nothing to warn of
};

// Reads the flags of the token in `slot`. A locked PIN ends the attempt before any try.
PinState read_pin_state(const pkcs11::Module& module, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    try {
        info = module.token_info(slot);
    } catch (const Pkcs11Error& error) {
        throw CertificateInvalidError(pkcs11_user_message(error));
    }
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
        throw TokenLockedError(PIN_LOCKED_WARNING);
    }
    PinState state;
    state.on_reader = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    if ((info.flags & CKF_USER_PIN_FINAL_TRY) != 0) {
        state.warning = PIN_FINAL_TRY_WARNING;
    } else if ((info.flags & CKF_USER_PIN_COUNT_LOW) != 0) {
        state.warning = PIN_COUNT_LOW_WARNING;
    }
    return state;
}

// Puts the warning to the person before a login with a PIN typed earlier; throws LoginDeclined
// when the answer is no.
void confirm_warning(const PinState& state, const TokenPrompts& prompts) {
    if (state.warning.empty()) {
        return;
    }
    if (!prompts.confirm_login) {
        logger()->warn("a3_pkcs11.pin_warning_not_shown warning=\"{}\"", state.warning);
        return;
    }
    if (!prompts.confirm_login(state.warning)) {
        logger()->info("a3_pkcs11.login_declined_after_warning");
        throw LoginDeclined{};
    }
}

// C_Login without PIN on a worker thread: the call blocks until the person has typed on the
// reader, and meanwhile the calling thread shows the message (and, on the GUI thread, keeps the
// window alive).
void login_on_reader(Session& session, CK_USER_TYPE user, const TokenPrompts& prompts) {
    std::promise<void> finished;
    const std::shared_future<void> done = finished.get_future().share();
    std::exception_ptr failure;
    std::thread worker([&session, user, &finished, &failure] {
        try {
            session.login_on_reader(user);
        } catch (...) {
            failure = std::current_exception();
        }
        finished.set_value();
    });
    if (prompts.wait_on_reader) {
        try {
            prompts.wait_on_reader(PIN_PAD_MESSAGE, done);
        } catch (...) {
            // The message is a courtesy; the login goes on whatever became of it.
        }
    }
    done.wait();
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Logs the session in as the user: on the reader's keypad when the token has one, else with
// `pin`. Driver refusals come out as Pkcs11Error.
void user_login(Session& session, const PinState& state, std::string_view pin,
                const TokenPrompts& prompts) {
    if (state.on_reader) {
        login_on_reader(session, CKU_USER, prompts);
    } else {
        session.login(CKU_USER, pin);
    }
}

std::vector<CK_OBJECT_HANDLE> find_certificates(Session& session) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    try {
        return session.find_objects(tmpl);
    } catch (const Pkcs11Error& error) {
        throw CertificateInvalidError(pkcs11_user_message(error));
    }
}

struct CertificateObject {
    Bytes value;
    Bytes id;  // empty when the token gives no CKA_ID
};

CertificateObject read_certificate_object(Session& session, CK_OBJECT_HANDLE object) {
    static constexpr CK_ATTRIBUTE_TYPE TYPES[] = {CKA_VALUE, CKA_ID};
    std::vector<std::optional<Bytes>> values = session.attributes(object, TYPES);
    return CertificateObject{values[0].value_or(Bytes{}), values[1].value_or(Bytes{})};
}

}  // namespace

std::string pkcs11_user_message(const Pkcs11Error& error) {
    if (error.rv() == CKR_SESSION_HANDLE_INVALID) {
        return "Sessão do token expirada ou em uso. Feche outras aplicações que usem o "
               "certificado e tente carregar novamente.";
    }
    return error.what();
}

// ---- A3Pkcs11Signer ----

A3Pkcs11Signer::A3Pkcs11Signer(std::string driver_path, std::string_view pin,
                               std::optional<std::string> cert_id_hex, TokenPrompts prompts)
    : driver_path_(std::move(driver_path)), prompts_(std::move(prompts)) {
    // Every step that fails leaves by an exception; the members' destructors then close the
    // session (logout, close) and release the module, so a failed construction holds nothing.
    module_.emplace(load_driver(driver_path_));
    const CK_SLOT_ID slot = first_token_slot(*module_);
    session_.emplace(open_read_only_session(*module_, slot));
    login(slot, pin);
    const Bytes value = locate_cert_and_key(cert_id_hex);

    X509Ptr cert = try_parse(value);
    if (!cert) {
        session_.reset();
        throw CertificateInvalidError("Certificado do token é inválido.");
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
        throw CertificateInvalidError(std::string(LOGIN_DECLINED_TEXT));
    } catch (...) {
        session_.reset();
        throw;
    }
}

Bytes A3Pkcs11Signer::locate_cert_and_key(const std::optional<std::string>& cert_id_hex) {
    Session& session = *session_;
    const std::vector<CK_OBJECT_HANDLE> certificates = find_certificates(session);
    if (certificates.empty()) {
        throw CertificateInvalidError("Nenhum certificado encontrado no token.");
    }
    std::optional<Bytes> wanted;
    if (cert_id_hex && !cert_id_hex->empty()) {
        wanted = parse_hex(*cert_id_hex);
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
    throw CertificateInvalidError(wanted ? "Certificado selecionado não encontrado no token."
                                         : "Nenhum certificado com chave privada encontrado no "
                                           "token.");
}

A3Pkcs11Signer::PinNeed A3Pkcs11Signer::pin_needed() {
    if (!session_lost_) {
        if (always_authenticate_ && !on_reader_) {
            return PinNeed{PIN_EVERY_SIGNATURE_REASON, {}};
        }
        return {};
    }
    // The token was pulled out: nothing is asked until a token is back, and a locked PIN is not
    // asked at all.
    try {
        const std::vector<CK_SLOT_ID> slots = module_->slot_list(true);
        if (slots.empty()) {
            throw SignFailedError(TOKEN_REMOVED_MESSAGE);
        }
        const PinState state = read_pin_state(*module_, slots.front());
        on_reader_ = state.on_reader;
        if (state.on_reader) {
            return {};
        }
        return PinNeed{PIN_AFTER_RECONNECT_REASON, state.warning};
    } catch (const Pkcs11Error& error) {
        logger()->debug("a3_pkcs11.reconnect_check_failed: {}", error.what());
        throw SignFailedError(TOKEN_REMOVED_MESSAGE);
    } catch (const SignFailedError&) {
        throw;
    } catch (const SignerError& error) {
        throw SignFailedError(error.user_message());
    }
}

void A3Pkcs11Signer::reopen(const std::optional<SharedSecret>& pin) {
    const std::vector<CK_SLOT_ID> slots = module_->slot_list(true);
    if (slots.empty()) {
        throw SignFailedError(TOKEN_REMOVED_MESSAGE);
    }
    Session session = module_->open_session(slots.front(), CKF_SERIAL_SESSION);
    try {
        const PinState state = read_pin_state(*module_, slots.front());
        on_reader_ = state.on_reader;
        if (!state.on_reader && !pin) {
            // The token came back between the question and now as one that wants a typed PIN.
            throw SignFailedError(TOKEN_REMOVED_MESSAGE);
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
    throw SignFailedError("O token conectado não contém o certificado carregado.");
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
                login_on_reader(*session_, CKU_CONTEXT_SPECIFIC, prompts_);
            } else if (!pin) {
                throw SignFailedError(std::string(SIGN_PIN_DECLINED_TEXT));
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
        throw SignFailedError(TOKEN_REMOVED_MESSAGE);
    }
}

Bytes A3Pkcs11Signer::sign(ByteView data_hash) {
    if (!ready_) {
        throw SignFailedError(std::string(NOT_READY));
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
            throw SignFailedError(
                fmt::format("Tipo de chave não suportado: {}", key_type_name(public_key)));
        }

        PinNeed need;
        {
            std::lock_guard lock(sign_mutex_);
            if (!session_lost_ && (!session_ || !session_->is_open())) {
                throw SignFailedError(std::string(NOT_READY));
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
                throw SignFailedError(std::string(SIGN_PIN_DECLINED_TEXT));
            }
        }

        std::lock_guard lock(sign_mutex_);
        // close() may have run while this call waited.
        if (!ready_ || (!session_lost_ && (!session_ || !session_->is_open())) ||
            key_handle_ == CK_INVALID_HANDLE) {
            throw SignFailedError(std::string(NOT_READY));
        }
        Bytes raw = sign_on_token(mechanism, input, pin);
        return ec ? ecdsa_raw_to_der(raw) : raw;
    } catch (const SignFailedError&) {
        throw;
    } catch (const Pkcs11Error& error) {
        logger()->debug("a3_pkcs11.sign_pkcs11_error: {}", error.what());
        throw SignFailedError(std::string(TOKEN_SIGN_FAILED));
    } catch (...) {
        logger()->debug("a3_pkcs11.sign_unexpected_error: {}",
                        logging::format_trace(std::current_exception()));
        throw SignFailedError();
    }
}

std::string A3Pkcs11Signer::signature_mismatch_message() const {
    return std::string(TOKEN_SIGN_FAILED);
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

// ---- Discovery and listing ----

std::vector<TokenCertificate> discover_certificates(const std::string& driver_path,
                                                    std::string_view pin,
                                                    const TokenPrompts& prompts) {
    // From here on the destructors of `module` and `session` close the session (logout, close)
    // and release the module on every path, success or failure.
    pkcs11::Module module = load_driver(driver_path);
    const CK_SLOT_ID slot = first_token_slot(module);
    Session session = open_read_only_session(module, slot);

    // One login attempt, never a retry: a refused PIN may use up one of the token's tries.
    try {
        const PinState state = read_pin_state(module, slot);
        confirm_warning(state, prompts);
        user_login(session, state, pin, prompts);
    } catch (const Pkcs11Error& error) {
        // A login that this process already holds on the token (an active signer on the same
        // driver) is shared by every session of the process; the driver answers "already logged
        // in" and the listing works on that login. Any other existing login is refused.
        if (error.rv() == CKR_USER_ALREADY_LOGGED_IN && session.login_held_elsewhere()) {
            session.adopt_login();
        } else {
            throw_login_error(error);
        }
    } catch (const LoginDeclined&) {
        throw CertificateInvalidError(std::string(LOGIN_DECLINED_TEXT));
    }

    std::vector<TokenCertificate> found;
    for (CK_OBJECT_HANDLE object : find_certificates(session)) {
        const CertificateObject cert = read_certificate_object(session, object);
        X509Ptr parsed = try_parse(cert.value);
        if (!pkcs11::find_certificate_key(session, parsed.get(), cert.id)) {
            continue;
        }
        try {
            if (!parsed) {
                parsed = parse_der_certificate(cert.value);
            }
            const CertificateInfo info = describe_certificate(parsed.get());
            found.push_back(TokenCertificate{to_hex(cert.id), info.subject_cn,
                                             info.valid_to.substr(0, 10), info.is_expired});
        } catch (const std::exception&) {
            // A value that is not a readable certificate is left out without a message.
        }
    }
    return found;
}

bool token_has_pin_pad(const std::string& driver_path) {
    try {
        pkcs11::Module module = load_driver(driver_path);
        const std::vector<CK_SLOT_ID> slots = module.slot_list(true);
        if (slots.empty()) {
            return false;
        }
        return (module.token_info(slots.front()).flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> list_tokens(const std::string& driver_path) {
    pkcs11::Module module = load_driver(driver_path);
    std::vector<std::string> labels;
    for (CK_SLOT_ID slot : module.slot_list(true)) {
        try {
            labels.push_back(pkcs11::token_label(module.token_info(slot)));
        } catch (const Pkcs11Error&) {
            labels.push_back(fmt::format("slot {}", slot));
        }
    }
    return labels;
}

}  // namespace quorvel
