#pragma once

#include "core/bytes.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <string>

namespace quorvel {

// The text summary of a certificate shown by every view and by the HTTP API.
struct CertificateInfo {
    std::string serial_hex;
    std::string subject_cn;
    std::string issuer_cn;
    std::string valid_from;  // YYYY-MM-DDTHH:MM:SS+00:00
    std::string valid_to;
    bool is_expired = false;
    std::string key_algorithm;  // RSA-2048, ECDSA-secp256r1, ...
};

// Reads the clock once, for is_expired only.
CertificateInfo describe_certificate(const X509* cert);
// The same with the current instant given by the caller.
CertificateInfo describe_certificate(const X509* cert, std::chrono::system_clock::time_point now);

// Whether the certificate's validity has ended at `now` (what describe_certificate's is_expired
// says, without describing the rest).
bool certificate_expired(
    const X509* cert, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

Bytes cert_to_der(const X509* cert);

// "sha256_rsa" or "sha256_ecdsa" (RSA for any other key type).
std::string asn1_signed_digest_algo_for_private_key(const EVP_PKEY* key);

// "RSA-SHA256", "ECDSA-SHA256" or "UNKNOWN".
std::string api_signature_algorithm_name(const EVP_PKEY* key);

bool is_rsa(const EVP_PKEY* key);
bool is_ec(const EVP_PKEY* key);

// The key type's name as logs and messages show it: "RSA", "EC", "ED25519", "DSA", ...
std::string key_type_name(const EVP_PKEY* key);

// A certificate time (UTCTime or GeneralizedTime, fraction kept to the microsecond) as a UTC
// instant; throws std::runtime_error when the time cannot be read.
std::chrono::sys_time<std::chrono::microseconds> asn1_time_to_utc(const ASN1_TIME* time);

}  // namespace quorvel
