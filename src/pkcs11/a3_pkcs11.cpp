#include "pkcs11/a3_pkcs11.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <string_view>

namespace quorvel {
namespace {

using pkcs11::Pkcs11Error;
using pkcs11::Session;

constexpr std::string_view NOT_READY = "Token não está pronto para assinar.";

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
        throw CertificateInvalidError(_pkcs11_user_message(error));
    }
}

// The family error for a refused login.
[[noreturn]] void throw_login_error(const Pkcs11Error& error) {
    switch (error.rv()) {
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
        case CKR_PIN_LEN_RANGE:
            throw TokenPinIncorrectError();
        case CKR_PIN_LOCKED:
        case CKR_USER_PIN_NOT_INITIALIZED:
            throw TokenLockedError();
        default:
            throw CertificateInvalidError(_pkcs11_user_message(error));
    }
}

std::vector<CK_OBJECT_HANDLE> find_certificates(Session& session) {
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    try {
        return session.find_objects(tmpl);
    } catch (const Pkcs11Error& error) {
        throw CertificateInvalidError(_pkcs11_user_message(error));
    }
}

std::vector<CK_OBJECT_HANDLE> find_private_keys(Session& session, const Bytes& id) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    // A zero-length CKA_ID still gets a valid pointer; some drivers reject a null one.
    static CK_BYTE empty = 0;
    CK_ATTRIBUTE tmpl[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_ID, id.empty() ? &empty : const_cast<CK_BYTE*>(id.data()),
         static_cast<CK_ULONG>(id.size())},
    };
    return session.find_objects(tmpl);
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

std::string _pkcs11_user_message(const Pkcs11Error& error) {
    if (error.rv() == CKR_SESSION_HANDLE_INVALID) {
        return "Sessão do token expirada ou em uso. Feche outras aplicações que usem o "
               "certificado e tente carregar novamente.";
    }
    return error.what();
}

// ---- A3Pkcs11Signer ----

A3Pkcs11Signer::A3Pkcs11Signer(std::string driver_path, std::string_view pin,
                               std::optional<std::string> cert_id_hex)
    : driver_path_(std::move(driver_path)) {
    // Every step that fails leaves by an exception; the members' destructors then close the
    // session (logout, close) and release the module, so a failed construction holds nothing.
    module_.emplace(load_driver(driver_path_));
    const CK_SLOT_ID slot = first_token_slot(*module_);
    session_.emplace(open_read_only_session(*module_, slot));
    _login(pin);
    const Bytes value = _locate_cert_and_key(cert_id_hex);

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

void A3Pkcs11Signer::_login(std::string_view pin) {
    try {
        session_->login(CKU_USER, pin);
    } catch (const Pkcs11Error& error) {
        if (error.rv() == CKR_USER_ALREADY_LOGGED_IN) {
            session_->adopt_login();
            return;
        }
        session_.reset();
        throw_login_error(error);
    }
}

Bytes A3Pkcs11Signer::_locate_cert_and_key(const std::optional<std::string>& cert_id_hex) {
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
        CK_OBJECT_HANDLE key;
    };
    std::optional<Candidate> fallback;
    for (CK_OBJECT_HANDLE object : certificates) {
        CertificateObject cert = read_certificate_object(session, object);
        if (wanted && cert.id != *wanted) {
            continue;
        }
        const std::vector<CK_OBJECT_HANDLE> keys = find_private_keys(session, cert.id);
        if (keys.empty()) {
            continue;
        }
        X509Ptr parsed = try_parse(cert.value);
        if (parsed && valid_now(parsed.get())) {
            key_handle_ = keys.front();
            return std::move(cert.value);
        }
        if (!fallback) {
            // Expired or unreadable: taken only when nothing valid follows, and loading then
            // fails on it with its own reason.
            fallback = Candidate{std::move(cert.value), keys.front()};
        }
    }
    if (fallback) {
        key_handle_ = fallback->key;
        return std::move(fallback->value);
    }
    throw CertificateInvalidError(wanted ? "Certificado selecionado não encontrado no token."
                                         : "Nenhum certificado com chave privada encontrado no "
                                           "token.");
}

Bytes A3Pkcs11Signer::sign(ByteView data_hash) {
    if (!ready_) {
        throw SignFailedError(std::string(NOT_READY));
    }
    // The certificate never changes after construction, so its key is read without the lock.
    const EVP_PKEY* public_key = X509_get0_pubkey(certificate_.get());

    std::lock_guard lock(sign_mutex_);
    // close() may have run while this call waited for the lock.
    if (!session_ || !session_->is_open() || key_handle_ == CK_INVALID_HANDLE) {
        throw SignFailedError(std::string(NOT_READY));
    }
    try {
        if (public_key != nullptr && _is_rsa(public_key)) {
            // CKM_RSA_PKCS pads but does not hash: the token gets the DigestInfo.
            const Bytes digest_info = sha256_digestinfo(data_hash);
            return session_->sign(CKM_RSA_PKCS, key_handle_, digest_info);
        }
        if (public_key != nullptr && _is_ec(public_key)) {
            const Bytes raw = session_->sign(CKM_ECDSA, key_handle_, data_hash);
            return ecdsa_raw_to_der(raw);
        }
        throw SignFailedError(
            fmt::format("Tipo de chave não suportado: {}", key_type_name(public_key)));
    } catch (const SignFailedError&) {
        throw;
    } catch (const Pkcs11Error& error) {
        logger()->debug("a3_pkcs11.sign_pkcs11_error: {}", error.what());
        throw SignFailedError("Falha ao assinar no token A3.");
    } catch (...) {
        logger()->debug("a3_pkcs11.sign_unexpected_error: {}",
                        logging::format_trace(std::current_exception()));
        throw SignFailedError();
    }
}

void A3Pkcs11Signer::close() noexcept {
    ready_ = false;
    try {
        // Taking the signing mutex makes close wait for a signature in progress on another
        // thread: the session and the module stay until the token has answered.
        std::lock_guard lock(sign_mutex_);
        session_.reset();
        if (module_) {
            module_->release();
        }
    } catch (...) {
        // close never raises; the only failure here would be the mutex itself.
    }
}

// ---- Discovery and listing ----

std::vector<TokenCertificate> discover_certificates(const std::string& driver_path,
                                                    std::string_view pin) {
    // From here on the destructors of `module` and `session` close the session (logout, close)
    // and release the module on every path, success or failure.
    pkcs11::Module module = load_driver(driver_path);
    const CK_SLOT_ID slot = first_token_slot(module);
    Session session = open_read_only_session(module, slot);

    // One login attempt, never a retry: a refused PIN may use up one of the token's tries.
    try {
        session.login(CKU_USER, pin);
    } catch (const Pkcs11Error& error) {
        // A login that this process already holds on the token (an active signer on the same
        // driver) is shared by every session of the process; the driver answers "already logged
        // in" and the listing works on that login. Any other existing login is refused.
        if (error.rv() == CKR_USER_ALREADY_LOGGED_IN && session.login_held_elsewhere()) {
            session.adopt_login();
        } else {
            throw_login_error(error);
        }
    }

    std::vector<TokenCertificate> found;
    for (CK_OBJECT_HANDLE object : find_certificates(session)) {
        const CertificateObject cert = read_certificate_object(session, object);
        if (find_private_keys(session, cert.id).empty()) {
            continue;
        }
        try {
            X509Ptr parsed = parse_der_certificate(cert.value);
            const CertificateInfo info = describe_certificate(parsed.get());
            found.push_back(TokenCertificate{to_hex(cert.id), info.subject_cn,
                                             info.valid_to.substr(0, 10), info.is_expired});
        } catch (const std::exception&) {
            // A value that is not a readable certificate is left out without a message.
        }
    }
    return found;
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
