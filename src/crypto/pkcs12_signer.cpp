#include "crypto/pkcs12_signer.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs12err.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quorvel {
namespace {

constexpr const char* LOGGER = "quorvel.crypto.a1_loader";

Bytes read_whole_file(const std::string& path) {
    Bytes data;
    // A folder given as the file fails here too (EISDIR).
    if (const std::error_code error = files::read_all(files::path_from_utf8(path), data)) {
        throw std::system_error(error, "cannot read " + path);
    }
    return data;
}

// The further certificates of a file from the holder's issuer upwards, each followed by the one
// that issued it, then those on no such path in the file's order: files list the chain in any
// order, root first as often as last.
std::vector<X509Ptr> in_issuing_order(X509* holder, std::vector<X509Ptr> further) {
    std::vector<X509Ptr> ordered;
    X509* current = holder;
    while (current != nullptr && X509_check_issued(current, current) != X509_V_OK) {
        const auto issuer = std::find_if(further.begin(), further.end(), [&](const X509Ptr& cert) {
            return X509_check_issued(cert.get(), current) == X509_V_OK;
        });
        if (issuer == further.end()) {
            break;
        }
        ordered.push_back(std::move(*issuer));
        further.erase(issuer);
        current = ordered.back().get();
    }
    for (X509Ptr& cert : further) {
        ordered.push_back(std::move(cert));
    }
    return ordered;
}

// The user is told the same for every file that does not decode; the log says which of these it
// was, never with the password.
[[noreturn]] void refuse(const std::string& path, std::string_view reason,
                         const std::string& detail) {
    logging::get(LOGGER)->warn("a1_loader.decode_refused path={} reason={} detail={}", path, reason,
                               detail);
    throw CertificateInvalidError(std::string(messages::pkcs12_decode_refused));
}

// The file on disk is no longer the one loaded, so nothing is signed with it in the name of the
// certificate read then.
[[noreturn]] void refuse_changed(const std::string& path, std::string_view reason) {
    logging::get(LOGGER)->warn("a1_loader.file_changed path={} reason={}", path, reason);
    throw SignFailedError(std::string(messages::pkcs12_file_changed));
}

// An algorithm OpenSSL cannot find or does not know: a cipher, PBE, PRF or digest.
bool is_unsupported_algorithm(unsigned long code) {
    const int reason = ERR_GET_REASON(code);
    if (reason == ERR_R_UNSUPPORTED || reason == ERR_R_FETCH_FAILED) {
        return true;
    }
    switch (ERR_GET_LIB(code)) {
        case ERR_LIB_EVP:
            return reason == EVP_R_UNKNOWN_PBE_ALGORITHM || reason == EVP_R_UNSUPPORTED_CIPHER ||
                   reason == EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION ||
                   reason == EVP_R_UNSUPPORTED_PRF || reason == EVP_R_UNKNOWN_CIPHER ||
                   reason == EVP_R_UNKNOWN_DIGEST || reason == EVP_R_UNSUPPORTED_ALGORITHM ||
                   reason == EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM;
        case ERR_LIB_PKCS12:
            // CONTENT_TYPE_NOT_DATA: contents protected by a public-key signature instead of a
            // password MAC.
            return reason == PKCS12_R_UNKNOWN_DIGEST_ALGORITHM ||
                   reason == PKCS12_R_UNSUPPORTED_PKCS12_MODE ||
                   reason == PKCS12_R_CONTENT_TYPE_NOT_DATA;
        default:
            return false;
    }
}

bool has_error(const std::vector<OpenSslError>& errors, bool (*matches)(unsigned long)) {
    return std::any_of(errors.begin(), errors.end(),
                       [matches](const OpenSslError& error) { return matches(error.code); });
}

// Names the failure of a well-formed file from what OpenSSL reported while it was decoded.
[[noreturn]] void refuse_undecodable(const std::string& path, bool had_mac,
                                     const std::vector<OpenSslError>& errors) {
    const std::string reported = join_openssl_errors(errors);
    if (has_error(errors, is_unsupported_algorithm)) {
        std::string detail = reported;
        if (OSSL_PROVIDER_available(nullptr, "legacy") != 1) {
            detail += "; OpenSSL's legacy provider (RC2, RC4, DES) is not loaded";
        }
        refuse(path, "unsupported_algorithm", detail);
    }
    const bool mac_mismatch = has_error(errors, [](unsigned long code) {
        return ERR_GET_LIB(code) == ERR_LIB_PKCS12 &&
               ERR_GET_REASON(code) == PKCS12_R_MAC_VERIFY_FAILURE;
    });
    if (had_mac && mac_mismatch) {
        refuse(path, "wrong_password", "MAC verification failed");
    }
    if (!had_mac) {
        // Nothing but the decryption itself can tell a wrong password here.
        refuse(
            path, "wrong_password",
            "the file has no MAC and its contents do not decrypt with the password: " + reported);
    }
    refuse(path, "damaged_file", "the MAC matches but the contents cannot be decoded: " + reported);
}

void free_safes(STACK_OF(PKCS7) * safes) {
    sk_PKCS7_pop_free(safes, PKCS7_free);
}
void free_bags(STACK_OF(PKCS12_SAFEBAG) * bags) {
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}
using Pkcs7StackPtr = std::unique_ptr<STACK_OF(PKCS7), OpenSslDeleter<free_safes>>;
using SafeBagStackPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), OpenSslDeleter<free_bags>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSslDeleter<PKCS8_PRIV_KEY_INFO_free>>;

// The private key of a file whose MAC the password verifies, when the file's only key lies in a
// safe that is not encrypted as a whole (the key bag itself may be, and usually is). Such files,
// the usual layout, keep their certificates in an encrypted safe: decrypting it costs about as
// much as decrypting the key, and a signature needs only the key. Returns null for any other
// layout or failure; the caller then decodes the whole file.
EvpPkeyPtr key_outside_encrypted_safes(PKCS12* p12, const char* password) {
    if (password == nullptr || PKCS12_mac_present(p12) != 1 ||
        PKCS12_verify_mac(p12, password, -1) != 1) {
        return nullptr;
    }
    const Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
    if (!safes) {
        return nullptr;
    }
    EvpPkeyPtr found;
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
        PKCS7* safe = sk_PKCS7_value(safes.get(), i);
        if (OBJ_obj2nid(safe->type) != NID_pkcs7_data) {
            continue;
        }
        const SafeBagStackPtr bags(PKCS12_unpack_p7data(safe));
        if (!bags) {
            return nullptr;
        }
        for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); ++j) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
            const int kind = PKCS12_SAFEBAG_get_nid(bag);
            if (kind != NID_pkcs8ShroudedKeyBag && kind != NID_keyBag) {
                continue;
            }
            if (found) {
                return nullptr;  // more than one key: which one signs is the full decoding's call
            }
            Pkcs8Ptr decrypted;
            const PKCS8_PRIV_KEY_INFO* info = nullptr;
            if (kind == NID_pkcs8ShroudedKeyBag) {
                decrypted.reset(PKCS12_decrypt_skey(bag, password, -1));
                info = decrypted.get();
            } else {
                info = PKCS12_SAFEBAG_get0_p8inf(bag);
            }
            if (info == nullptr) {
                return nullptr;
            }
            found.reset(EVP_PKCS82PKEY(info));
            if (!found) {
                return nullptr;
            }
        }
    }
    return found;
}

}  // namespace

Pkcs12Signer::Pkcs12Signer(std::string pfx_path, SharedSecret password)
    : pfx_path_(std::move(pfx_path)), password_(std::move(password)) {
    load();
}

Pkcs12Signer::Pkcs12Signer(std::string pfx_path, std::string_view password)
    : Pkcs12Signer(std::move(pfx_path), SharedSecret(password)) {}

Pkcs12Ptr Pkcs12Signer::open_pfx() const {
    std::error_code status_error;
    const auto status = std::filesystem::status(files::path_from_utf8(pfx_path_), status_error);
    if (status.type() == std::filesystem::file_type::not_found) {
        throw CertificateInvalidError(messages::file_not_found(pfx_path_));
    }

    Bytes data;
    try {
        if (status_error) {
            throw std::system_error(status_error, "cannot examine " + pfx_path_);
        }
        data = read_whole_file(pfx_path_);
    } catch (const std::exception& error) {
        logging::get(LOGGER)->debug("a1_loader.load_unexpected_error: {}", error.what());
        throw CertificateInvalidError(std::string(messages::pkcs12_read_failed));
    }

    if (data.empty()) {
        refuse(pfx_path_, "damaged_file", "the file is empty");
    }
    // Only what this decoding reports may name the reason of a refusal.
    ERR_clear_error();
    const unsigned char* cursor = data.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(data.size())));
    if (!p12) {
        refuse(pfx_path_, "damaged_file",
               "not a PKCS#12 structure in DER, or cut short: " +
                   join_openssl_errors(take_openssl_errors()));
    }
    return p12;
}

Pkcs12Signer::Contents Pkcs12Signer::decode(Pkcs12Ptr p12) const {
    // An empty password goes in as no password; PKCS12_parse then tries both the absent and the
    // empty-string password, which PKCS#12 treats as different secrets.
    const char* password = password_.empty() ? nullptr : password_.str().c_str();

    // OpenSSL 3.0's PKCS12_parse refuses a file without a MAC whenever a password is given, and
    // without a MAC it never tries the empty-string password. Such a file gets a MAC computed
    // here with each password tried, over its contents as they are: the parser's check then
    // passes for exactly that password, and the decryption of the contents tells whether it is
    // the right one. A file without a MAC had no integrity check to lose.
    const bool had_mac = PKCS12_mac_present(p12.get()) == 1;
    std::vector<const char*> attempts{password};
    if (!had_mac && password == nullptr) {
        attempts.push_back("");
    }
    std::vector<OpenSslError> errors;
    for (const char* attempt : attempts) {
        if (!had_mac && PKCS12_set_mac(p12.get(), attempt, -1, nullptr, 0, 1, nullptr) != 1) {
            const std::vector<OpenSslError> more = take_openssl_errors();
            errors.insert(errors.end(), more.begin(), more.end());
            continue;
        }
        EVP_PKEY* key = nullptr;
        X509* certificate = nullptr;
        STACK_OF(X509)* further = nullptr;
        if (PKCS12_parse(p12.get(), attempt, &key, &certificate, &further) == 1) {
            ERR_clear_error();
            Contents contents;
            contents.key.reset(key);
            contents.certificate.reset(certificate);
            X509StackPtr further_owner(further);
            std::vector<X509Ptr> chain;
            if (further != nullptr) {
                while (sk_X509_num(further) > 0) {
                    chain.emplace_back(sk_X509_shift(further));
                }
            }
            contents.chain = in_issuing_order(contents.certificate.get(), std::move(chain));
            return contents;
        }
        const std::vector<OpenSslError> more = take_openssl_errors();
        errors.insert(errors.end(), more.begin(), more.end());
    }
    refuse_undecodable(pfx_path_, had_mac, errors);
}

void Pkcs12Signer::load() {
    Pkcs12Ptr p12 = open_pfx();
    // Read before decoding, which gives a file without a MAC one of its own.
    had_mac_ = PKCS12_mac_present(p12.get()) == 1;
    Contents contents = decode(std::move(p12));
    // Without a key the decoder cannot tell the holder's certificate from the others and returns
    // every certificate among the further ones; any certificate then counts as present.
    const bool has_certificate = contents.certificate || (!contents.key && !contents.chain.empty());
    if (!has_certificate) {
        throw CertificateInvalidError(std::string(messages::pkcs12_no_certificate));
    }
    if (!contents.key) {
        throw CertificateInvalidError(std::string(messages::pkcs12_no_private_key));
    }
    certificate_ = std::move(contents.certificate);
    chain_ = std::move(contents.chain);
    const std::string algorithm = key_type_name(contents.key.get());
    contents.key.reset();

    const auto not_after = asn1_time_to_utc(X509_get0_notAfter(certificate_.get()));
    if (std::chrono::system_clock::now() > not_after) {
        throw CertificateExpiredError(std::chrono::floor<std::chrono::seconds>(not_after));
    }
    logging::get(LOGGER)->info("a1_loader.certificate_loaded path={} algorithm={}", pfx_path_,
                               algorithm);
}

EvpPkeyPtr Pkcs12Signer::read_key() const {
    Pkcs12Ptr p12 = open_pfx();
    if (had_mac_ && PKCS12_mac_present(p12.get()) != 1) {
        refuse_changed(pfx_path_, "mac_removed");
    }
    const EVP_PKEY* public_key = X509_get0_pubkey(certificate_.get());
    const auto belongs = [public_key](const EvpPkeyPtr& key) {
        return EVP_PKEY_eq(public_key, key.get()) == 1;
    };
    const char* password = password_.empty() ? nullptr : password_.str().c_str();
    EvpPkeyPtr key = key_outside_encrypted_safes(p12.get(), password);
    const bool usable = key && belongs(key);
    // What the attempt left on OpenSSL's error queue must not be read as the cause of a later
    // failure.
    ERR_clear_error();
    if (usable) {
        return key;
    }
    // A key of another certificate from the short path may still sit beside the holder's in a
    // layout that only the whole decoding reads as it was read when loaded.
    key = decode(std::move(p12)).key;
    if (key && !belongs(key)) {
        ERR_clear_error();
        refuse_changed(pfx_path_, "key_mismatch");
    }
    return key;
}

std::string Pkcs12Signer::signature_mismatch_message() const {
    return std::string(messages::pkcs12_file_changed);
}

Bytes Pkcs12Signer::sign(ByteView data_hash) {
    const EvpPkeyPtr owned_key = read_key();
    if (!owned_key) {
        throw CertificateNotConfiguredError();
    }
    EVP_PKEY* key = owned_key.get();
    const bool rsa = is_rsa(key);
    if (!rsa && !is_ec(key)) {
        throw SignFailedError(messages::unsupported_key_type(key_type_name(key)));
    }
    try {
        if (data_hash.size() != 32) {
            throw std::invalid_argument(
                fmt::format("the digest has {} bytes instead of 32", data_hash.size()));
        }
        // The digest is signed as it is: OpenSSL wraps it in the SHA-256 DigestInfo for RSA and
        // uses it directly for ECDSA, never hashing it again.
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
            (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) ||
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) <= 0) {
            throw std::runtime_error(openssl_error_text("cannot set up the signature"));
        }
        std::size_t size = 0;
        if (EVP_PKEY_sign(ctx.get(), nullptr, &size, data_hash.data(), data_hash.size()) <= 0) {
            throw std::runtime_error(openssl_error_text("cannot size the signature"));
        }
        Bytes signature(size);
        if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, data_hash.data(), data_hash.size()) <=
            0) {
            throw std::runtime_error(openssl_error_text("signature failed"));
        }
        signature.resize(size);
        return signature;
    } catch (const std::exception& error) {
        ERR_clear_error();
        logging::get(LOGGER)->debug("a1_loader.sign_unexpected_error: {}", error.what());
        throw SignFailedError(std::string(messages::pkcs12_sign_failed));
    }
}

}  // namespace quorvel
