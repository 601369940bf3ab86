#include "pkcs11/key_match.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"
#include "crypto/signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quorvel::pkcs11 {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> instance =
        logging::get("quorvel.crypto.a3_pkcs11");
    return instance;
}

enum class Verdict { fits, differs, unknown };

// What the token tells of a private key.
struct KeyFacts {
    std::optional<CK_KEY_TYPE> type;
    std::optional<Bytes> modulus;
    std::optional<Bytes> ec_params;
    std::optional<Bytes> id;
    bool always_authenticate = false;
};

std::optional<CK_ULONG> as_ulong(const std::optional<Bytes>& value) {
    if (!value || value->size() != sizeof(CK_ULONG)) {
        return std::nullopt;
    }
    CK_ULONG out = 0;
    std::memcpy(&out, value->data(), sizeof out);
    return out;
}

KeyFacts read_key(Session& session, CK_OBJECT_HANDLE key) {
    static constexpr CK_ATTRIBUTE_TYPE TYPES[] = {CKA_KEY_TYPE, CKA_MODULUS, CKA_EC_PARAMS, CKA_ID,
                                                  CKA_ALWAYS_AUTHENTICATE};
    std::vector<std::optional<Bytes>> values = session.attributes(key, TYPES);
    KeyFacts facts;
    facts.type = as_ulong(values[0]);
    facts.modulus = std::move(values[1]);
    facts.ec_params = std::move(values[2]);
    facts.id = std::move(values[3]);
    facts.always_authenticate = values[4] && !values[4]->empty() && (*values[4])[0] != CK_FALSE;
    return facts;
}

std::vector<CK_OBJECT_HANDLE> find_keys(Session& session, CK_OBJECT_CLASS cls, const Bytes* id) {
    // A zero-length CKA_ID still gets a valid pointer; some drivers reject a null one.
    static CK_BYTE empty = 0;
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &cls, sizeof cls}};
    if (id != nullptr) {
        tmpl.push_back({CKA_ID, id->empty() ? &empty : const_cast<CK_BYTE*>(id->data()),
                        static_cast<CK_ULONG>(id->size())});
    }
    return session.find_objects(tmpl);
}

Bytes without_leading_zeros(ByteView value) {
    auto first = std::find_if(value.begin(), value.end(), [](std::uint8_t b) { return b != 0; });
    return Bytes(first, value.end());
}

Bytes rsa_modulus(const EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 || n == nullptr) {
        return {};
    }
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

// The certificate's EC point as the token would hold it (uncompressed octets).
Bytes ec_point(const EVP_PKEY* key) {
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &len) != 1) {
        return {};
    }
    Bytes out(len);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                        out.size(), &len) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

// The DER of the certificate's named curve, as CKA_EC_PARAMS holds it; empty when not named.
Bytes ec_params(const X509* cert) {
    X509_ALGOR* algorithm = nullptr;
    if (X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &algorithm, X509_get_X509_PUBKEY(cert)) !=
        1) {
        return {};
    }
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    if (type != V_ASN1_OBJECT || value == nullptr) {
        return {};
    }
    const auto* oid = static_cast<const ASN1_OBJECT*>(value);
    const int len = i2d_ASN1_OBJECT(oid, nullptr);
    if (len <= 0) {
        return {};
    }
    Bytes out(static_cast<std::size_t>(len));
    unsigned char* p = out.data();
    i2d_ASN1_OBJECT(oid, &p);
    return out;
}

// CKA_EC_POINT is the DER OCTET STRING of the point; some tokens give the bare point.
bool same_point(ByteView token_value, const Bytes& point) {
    if (point.empty()) {
        return false;
    }
    if (Bytes(token_value.begin(), token_value.end()) == point) {
        return true;
    }
    const unsigned char* p = token_value.data();
    ASN1_OCTET_STRING* wrapped =
        d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(token_value.size()));
    if (wrapped == nullptr) {
        return false;
    }
    const bool same = static_cast<std::size_t>(ASN1_STRING_length(wrapped)) == point.size() &&
                      std::memcmp(ASN1_STRING_get0_data(wrapped), point.data(), point.size()) == 0;
    ASN1_OCTET_STRING_free(wrapped);
    return same;
}

// Signs a random digest with the key and checks the result with the certificate.
Verdict trial_signature(Session& session, CK_OBJECT_HANDLE key, const X509* cert) {
    Bytes digest(32);
    if (RAND_bytes(digest.data(), static_cast<int>(digest.size())) != 1) {
        return Verdict::unknown;
    }
    Bytes der;
    try {
        der = ecdsa_raw_to_der(session.sign(CKM_ECDSA, key, digest));
    } catch (const Pkcs11Error& error) {
        logger()->debug("a3_pkcs11.trial_signature_refused key={} rv={}", key, error.what());
        return Verdict::differs;
    } catch (const InvalidValueError&) {
        return Verdict::differs;
    }
    EVP_PKEY* public_key = X509_get0_pubkey(cert);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, public_key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) {
        return Verdict::unknown;
    }
    const int ok = EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size());
    ERR_clear_error();
    return ok == 1 ? Verdict::fits : Verdict::differs;
}

Verdict judge(Session& session, const X509* cert, CK_OBJECT_HANDLE key, const KeyFacts& facts) {
    const EVP_PKEY* public_key = X509_get0_pubkey(cert);
    if (public_key == nullptr) {
        return Verdict::unknown;
    }
    if (is_rsa(public_key)) {
        if (facts.type && *facts.type != CKK_RSA) {
            return Verdict::differs;
        }
        if (!facts.modulus || facts.modulus->empty()) {
            return Verdict::unknown;
        }
        return without_leading_zeros(*facts.modulus) ==
                       without_leading_zeros(rsa_modulus(public_key))
                   ? Verdict::fits
                   : Verdict::differs;
    }
    if (is_ec(public_key)) {
        if (facts.type && *facts.type != CKK_EC) {
            return Verdict::differs;
        }
        const Bytes curve = ec_params(cert);
        if (facts.ec_params && !curve.empty() && *facts.ec_params != curve) {
            return Verdict::differs;
        }
        // The key's own public half, when the token keeps one beside it.
        if (facts.id) {
            const Bytes point = ec_point(public_key);
            bool any = false;
            for (CK_OBJECT_HANDLE object : find_keys(session, CKO_PUBLIC_KEY, &*facts.id)) {
                static constexpr CK_ATTRIBUTE_TYPE TYPES[] = {CKA_EC_POINT};
                const std::optional<Bytes> value = session.attributes(object, TYPES)[0];
                if (!value) {
                    continue;
                }
                any = true;
                if (same_point(*value, point)) {
                    return Verdict::fits;
                }
            }
            if (any) {
                return Verdict::differs;
            }
        }
        // A known EC key with no public object: only a signature tells. A key that asks for its
        // PIN at every use is not tried, so that loading never asks for the PIN twice.
        if (facts.type == CKK_EC && !facts.always_authenticate) {
            return trial_signature(session, key, cert);
        }
    }
    return Verdict::unknown;
}

}  // namespace

std::optional<KeyChoice> find_certificate_key(Session& session, const X509* cert, const Bytes& id) {
    const std::vector<CK_OBJECT_HANDLE> by_id = find_keys(session, CKO_PRIVATE_KEY, &id);
    std::optional<KeyChoice> unconfirmed;
    for (CK_OBJECT_HANDLE key : by_id) {
        const KeyFacts facts = read_key(session, key);
        const KeyChoice choice{key, facts.always_authenticate};
        if (cert == nullptr) {
            return choice;
        }
        const Verdict verdict = judge(session, cert, key, facts);
        if (verdict == Verdict::fits) {
            return choice;
        }
        if (verdict == Verdict::unknown && !unconfirmed) {
            unconfirmed = choice;
        }
    }
    // A key of the same CKA_ID whose public part cannot be compared keeps the pairing by CKA_ID.
    if (unconfirmed || cert == nullptr) {
        return unconfirmed;
    }
    for (CK_OBJECT_HANDLE key : find_keys(session, CKO_PRIVATE_KEY, nullptr)) {
        if (std::find(by_id.begin(), by_id.end(), key) != by_id.end()) {
            continue;
        }
        const KeyFacts facts = read_key(session, key);
        if (judge(session, cert, key, facts) == Verdict::fits) {
            logger()->info("a3_pkcs11.key_matched_by_public_key certificate_id={} key_id={}",
                           to_hex(id), to_hex(facts.id.value_or(Bytes{})));
            return KeyChoice{key, facts.always_authenticate};
        }
    }
    return std::nullopt;
}

}  // namespace quorvel::pkcs11
