/*
 * Reads certificate objects from a token and finds the slot that holds a wanted one. The slot
 * search opens a session on each token in turn, lists its certificates and hands each to the
 * caller's test, without logging in. Certificates that cannot be parsed come back from try_parse()
 * as null rather than as exceptions, so one bad object need not end a listing.
 */
#include "pkcs11/token_objects.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "pkcs11/token_login.hpp"

#include <openssl/x509.h>

#include <exception>

namespace quorvel::token {

using pkcs11::Pkcs11Error;
using pkcs11::Session;

Bytes parse_hex(std::string_view text) {
    if (auto bytes = from_hex(text)) {
        return std::move(*bytes);
    }
    throw InvalidValueError(messages::certificate_id_not_hex(text));
}

std::optional<std::chrono::sys_time<std::chrono::microseconds>> not_after(const X509* cert) {
    try {
        return asn1_time_to_utc(X509_get0_notAfter(cert));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

bool valid_now(const X509* cert) {
    const auto end = not_after(cert);
    // An unreadable end date counts as not valid; the end instant itself still counts as valid.
    return end.has_value() && std::chrono::system_clock::now() <= *end;
}

X509Ptr try_parse(ByteView der) {
    try {
        X509Ptr cert = parse_der_certificate(der);
        // A certificate whose end date cannot be read counts as unparsed.
        if (cert && not_after(cert.get()).has_value()) {
            return cert;
        }
    } catch (const std::exception&) {
    }
    return nullptr;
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

CertificateObject read_certificate_object(Session& session, CK_OBJECT_HANDLE object) {
    static constexpr CK_ATTRIBUTE_TYPE TYPES[] = {CKA_VALUE, CKA_ID};
    std::vector<std::optional<Bytes>> values = session.attributes(object, TYPES);
    // The values come in the order of TYPES. One the token withholds turns into empty bytes, which
    // looks the same as an empty attribute.
    return CertificateObject{values[0].value_or(Bytes{}), values[1].value_or(Bytes{})};
}

CK_SLOT_ID slot_holding(const pkcs11::Module& module, const std::vector<CK_SLOT_ID>& slots,
                        const std::function<bool(const CertificateObject&)>& match) {
    // The list of slots must not be empty. A single slot is returned without a session or a call
    // to match.
    if (slots.size() == 1) {
        return slots.front();
    }
    for (CK_SLOT_ID slot : slots) {
        try {
            Session session = module.open_session(slot, CKF_SERIAL_SESSION);
            for (CK_OBJECT_HANDLE object : find_certificates(session)) {
                if (match(read_certificate_object(session, object))) {
                    return slot;
                }
            }
        } catch (const std::exception& error) {
            // A token pulled out meanwhile, or one that will not be searched before a login:
            // the next token may still hold the certificate.
            logger()->debug("a3_pkcs11.slot_search_failed slot={} reason={}", slot, error.what());
        }
    }
    // No match anywhere: the first slot is a fallback, so the answer does not prove that the
    // certificate is there.
    return slots.front();
}

}  // namespace quorvel::token
