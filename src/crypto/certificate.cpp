/*
 * Turns an OpenSSL X509 object into plain values: summary text, DER bytes, UTC instants and
 * algorithm names. describe_certificate draws on the small helpers for serial, names, times and
 * key type, and the same key-type tests choose the algorithm names used when signing. Unreadable
 * serials, times and keys raise std::runtime_error with OpenSSL's error text, while a missing
 * common name or curve name falls back to other text. The functions keep no state between calls.
 */
#include "crypto/certificate.hpp"

#include "core/hex.hpp"
#include "core/messages.hpp"
#include "core/time_text.hpp"
#include "crypto/openssl_util.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <ctime>
#include <stdexcept>
#include <string_view>

namespace quorvel {
namespace {

using namespace std::chrono;

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;

// BN_bn2bin writes the absolute value only, so the sign is read separately: -255 becomes the
// single byte FF with a minus put before it.
std::string serial_text(const ASN1_INTEGER* serial) {
    BignumPtr value(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!value) {
        throw std::runtime_error(openssl_error_text("cannot read the serial number"));
    }
    // BN_num_bytes is 0 for a serial of zero, which leaves this array empty.
    Bytes magnitude(static_cast<std::size_t>(BN_num_bytes(value.get())));
    BN_bn2bin(value.get(), magnitude.data());
    // Appended rather than "-" + string: GCC 12 at -O3 warns (-Wrestrict, a false positive)
    // about the insertion at the front that operator+ makes.
    std::string text = BN_is_negative(value.get()) ? "-" : "";
    text += to_hex_upper(magnitude, ':');
    return text;
}

std::string whole_name(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // RFC 2253 form, but with UTF-8 left as is instead of escaped to \XX.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text must be copied out before the BIO
    // is released on return.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Takes the first CN entry in the name's order, even an empty one. A name without a CN, or with
// one that cannot be converted to UTF-8, is shown whole instead.
std::string common_name(const X509_NAME* name) {
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, value);
        if (len >= 0) {
            std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
            OPENSSL_free(utf8);
            return text;
        }
    }
    return whole_name(name);
}

// The fraction of a second written in a GeneralizedTime ("...SS.fffZ"), cut to microseconds.
microseconds time_fraction(const ASN1_TIME* time) {
    // A UTCTime has no fraction.
    if (ASN1_STRING_type(time) != V_ASN1_GENERALIZEDTIME) {
        return microseconds(0);
    }
    const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                                static_cast<std::size_t>(ASN1_STRING_length(time)));
    const std::size_t point = text.find_first_of(".,");
    if (point == std::string_view::npos) {
        return microseconds(0);
    }
    long long micros = 0;
    int digits = 0;
    // Digits after the sixth are passed over without rounding, so .1234567 gives 123456.
    for (std::size_t i = point + 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (digits < 6) {
            micros = micros * 10 + (text[i] - '0');
            ++digits;
        }
    }
    // Short fractions are scaled up: .5 is read as 5 and multiplied by ten five times, giving
    // 500000.
    for (; digits < 6; ++digits) {
        micros *= 10;
    }
    return microseconds(micros);
}

}  // namespace

sys_time<microseconds> asn1_time_to_utc(const ASN1_TIME* time) {
    std::tm fields{};
    // The null test must come first, because ASN1_TIME_to_tm takes a null time to mean the current
    // time.
    if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1) {
        throw std::runtime_error(openssl_error_text("cannot read a certificate time"));
    }
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 mean January 2024.
    const year_month_day date{year(fields.tm_year + 1900),
                              month(static_cast<unsigned>(fields.tm_mon + 1)),
                              day(static_cast<unsigned>(fields.tm_mday))};
    const sys_seconds whole =
        sys_days(date) + hours(fields.tm_hour) + minutes(fields.tm_min) + seconds(fields.tm_sec);
    // std::tm stops at whole seconds, so the fraction is taken from the original text.
    return whole + time_fraction(time);
}

bool certificate_expired(const X509* cert, system_clock::time_point now) {
    // The comparison is strict: at exactly notAfter the certificate still counts as valid.
    return now > asn1_time_to_utc(X509_get0_notAfter(cert));
}

CertificateInfo describe_certificate(const X509* cert) {
    return describe_certificate(cert, system_clock::now());
}

CertificateInfo describe_certificate(const X509* cert, system_clock::time_point now) {
    const auto not_after = asn1_time_to_utc(X509_get0_notAfter(cert));
    const auto not_before = asn1_time_to_utc(X509_get0_notBefore(cert));

    CertificateInfo info;
    info.serial_hex = serial_text(X509_get0_serialNumber(cert));
    info.subject_cn = common_name(X509_get_subject_name(cert));
    info.issuer_cn = common_name(X509_get_issuer_name(cert));
    info.valid_from = iso_utc_text(not_before);
    info.valid_to = iso_utc_text(not_after);
    // Must stay the same comparison as in certificate_expired, so that both give one answer for
    // the same instant.
    info.is_expired = now > not_after;

    // The key still belongs to the certificate and must not be freed here.
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr) {
        throw std::runtime_error(openssl_error_text("cannot read the certificate's public key"));
    }
    if (is_rsa(key)) {
        info.key_algorithm = fmt::format("RSA-{}", EVP_PKEY_get_bits(key));
    } else if (is_ec(key)) {
        char group[80] = {};
        std::size_t len = 0;
        std::string curve = "unknown";
        // When OpenSSL has no group name for the key, the curve stays "unknown" and the
        // description still succeeds.
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1) {
            curve.assign(group, len);
        }
        // OpenSSL calls the SEC 2 curves secp192r1 and secp256r1 by their X9.62 names.
        if (curve == "prime256v1") {
            curve = "secp256r1";
        } else if (curve == "prime192v1") {
            curve = "secp192r1";
        }
        info.key_algorithm = "ECDSA-" + curve;
    } else {
        info.key_algorithm = key_type_name(key);
    }
    return info;
}

Bytes cert_to_der(const X509* cert) {
    // Starting from null makes i2d_X509 allocate the buffer itself; it is copied and then released
    // with OPENSSL_free.
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    if (len <= 0) {
        throw std::runtime_error(openssl_error_text("cannot encode the certificate"));
    }
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

// RSA-PSS is a key type of its own in OpenSSL and does not match here.
bool is_rsa(const EVP_PKEY* key) {
    return key != nullptr && EVP_PKEY_is_a(key, "RSA");
}

bool is_ec(const EVP_PKEY* key) {
    return key != nullptr && EVP_PKEY_is_a(key, "EC");
}

// Only the key's type is looked at, so a public key serves as well as a private one. A null key
// gives "sha256_rsa".
std::string asn1_signed_digest_algo_for_private_key(const EVP_PKEY* key) {
    return is_ec(key) ? "sha256_ecdsa" : "sha256_rsa";
}

// Unlike the selector above, this does not fall back to RSA: a null key or another type is
// reported as "UNKNOWN".
std::string api_signature_algorithm_name(const EVP_PKEY* key) {
    if (is_rsa(key)) {
        return "RSA-SHA256";
    }
    if (is_ec(key)) {
        return "ECDSA-SHA256";
    }
    return "UNKNOWN";
}

std::string key_type_name(const EVP_PKEY* key) {
    const char* name = key != nullptr ? EVP_PKEY_get0_type_name(key) : nullptr;
    return name != nullptr ? name : std::string(messages::unknown_key_type);
}

}  // namespace quorvel
