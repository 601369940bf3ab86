// The certificate summary shown by the views and the API, and the two algorithm mappings.
#include "crypto/certificate.hpp"

#include "crypto_test_helpers.hpp"

#include <gtest/gtest.h>

namespace quorvel::test {
namespace {

using namespace std::chrono;

const TestPki& pki() {
    return TestPki::shared();
}

TEST(DescribeCertificate, SerialIsUpperCaseHexPairsWithoutTheSignByte) {
    struct Case {
        Bytes serial;
        const char* expected;
    };
    const Case cases[] = {
        {{0x1A, 0x2B, 0x3C}, "1A:2B:3C"},
        {{0xFF}, "FF"},                    // DER 00 FF
        {{0x01, 0x00}, "01:00"},           // 256
        {{0x9C, 0x01, 0x02}, "9C:01:02"},  // DER 00 9C 01 02
        {{}, ""},                          // 0
        {{0x00, 0x00, 0x07}, "07"},
        {{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
         "80:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:01"},
    };
    for (const auto& c : cases) {
        CertOptions options;
        options.serial = c.serial;
        const Issued ee = pki().issue(KeyType::P256, options);
        EXPECT_EQ(describe_certificate(ee.cert.get()).serial_hex, c.expected);
    }
}

TEST(DescribeCertificate, CommonNamesOrTheWholeName) {
    struct Case {
        const char* label;
        std::vector<NameEntry> subject;
        std::string expected;
    };
    const Case cases[] = {
        {"colons and digits", {{"CN", "FULANO DE TAL:12345678900"}}, "FULANO DE TAL:12345678900"},
        {"accents",
         {{"C", "BR"}, {"CN", "José Conceição Ação Müller"}},
         "José Conceição Ação Müller"},
        {"first of two", {{"CN", "Primeiro"}, {"O", "Org"}, {"CN", "Segundo"}}, "Primeiro"},
        {"only after other attributes",
         {{"O", "Org"}, {"OU", "Unidade"}, {"CN", "Último"}},
         "Último"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CertOptions options;
        options.subject = c.subject;
        const Issued ee = pki().issue(KeyType::P256, options);
        const CertificateInfo info = describe_certificate(ee.cert.get());
        EXPECT_EQ(info.subject_cn, c.expected);
        EXPECT_EQ(info.issuer_cn, "Quorvel Test Intermediate CA");
    }

    CertOptions no_cn;
    no_cn.subject = {{"C", "BR"}, {"O", "Empresa Ação Ltda"}, {"OU", "RFB e-CNPJ A1"}};
    const Issued ee = pki().issue(KeyType::P256, no_cn);
    const std::string whole = describe_certificate(ee.cert.get()).subject_cn;
    for (const char* part : {"C=BR", "O=Empresa Ação Ltda", "OU=RFB e-CNPJ A1"}) {
        EXPECT_NE(whole.find(part), std::string::npos) << whole;
    }

    CertOptions empty_subject;
    empty_subject.subject = {};
    EXPECT_EQ(describe_certificate(pki().issue(KeyType::P256, empty_subject).cert.get()).subject_cn,
              "");
}

TEST(DescribeCertificate, DatesAreIsoUtcAndExpiryIsStrictlyAfterNotAfter) {
    const sys_seconds not_after = sys_days(2026y / 3 / 15) + 23h + 59min + 59s;
    const sys_seconds not_before = sys_days(2024y / 1 / 2) + 3h + 4min + 5s;
    CertOptions options;
    options.not_before_at = not_before;
    options.not_after_at = not_after;
    const Issued ee = pki().issue(KeyType::P256, options);

    const CertificateInfo at = describe_certificate(ee.cert.get(), not_after);
    EXPECT_EQ(at.valid_to, "2026-03-15T23:59:59+00:00");
    EXPECT_EQ(at.valid_to.substr(0, 10), "2026-03-15");
    EXPECT_EQ(at.valid_from, "2024-01-02T03:04:05+00:00");
    EXPECT_FALSE(at.is_expired);
    EXPECT_FALSE(describe_certificate(ee.cert.get(), not_after - 1s).is_expired);
    EXPECT_TRUE(describe_certificate(ee.cert.get(), not_after + 1s).is_expired);
    EXPECT_TRUE(describe_certificate(ee.cert.get(), not_after + 1us).is_expired);
    // Before notBefore it is not valid yet, but that is not "expired".
    EXPECT_FALSE(describe_certificate(ee.cert.get(), not_before - 24h).is_expired);
    // The health check's own test says the same at every instant.
    const std::chrono::system_clock::time_point instants[] = {
        not_before - 24h, not_after - 1s, not_after, not_after + 1us, not_after + 1s};
    for (const auto when : instants) {
        EXPECT_EQ(certificate_expired(ee.cert.get(), when),
                  describe_certificate(ee.cert.get(), when).is_expired);
    }
    EXPECT_TRUE(certificate_expired(ee.cert.get(), not_after + 1us));
}

TEST(DescribeCertificate, NotYetValidAndExpiredRelativeToNow) {
    CertOptions future;
    future.not_before_offset = 3600;
    future.not_after_offset = 7200;
    EXPECT_FALSE(describe_certificate(pki().issue(KeyType::P256, future).cert.get()).is_expired);

    CertOptions expired;
    expired.not_before_offset = -7200;
    expired.not_after_offset = -1;
    EXPECT_TRUE(describe_certificate(pki().issue(KeyType::P256, expired).cert.get()).is_expired);
}

TEST(DescribeCertificate, AFractionOfASecondIsShownOnlyWhenTheTimeHasOne) {
    const Issued ee = pki().issue(KeyType::P256);
    ASN1_TIME* fractional = ASN1_TIME_new();
    ASSERT_EQ(ASN1_GENERALIZEDTIME_set_string(fractional, "20260315235959.25Z"), 1);
    ASSERT_EQ(X509_set1_notAfter(ee.cert.get(), fractional), 1);
    ASN1_TIME_free(fractional);
    const auto not_after = sys_days(2026y / 3 / 15) + 23h + 59min + 59s + 250ms;
    const CertificateInfo info = describe_certificate(ee.cert.get(), not_after);
    EXPECT_EQ(info.valid_to, "2026-03-15T23:59:59.250000+00:00");
    EXPECT_FALSE(info.is_expired);
    EXPECT_TRUE(describe_certificate(ee.cert.get(), not_after + 1us).is_expired);
}

TEST(CertificateKeys, LabelsAndAlgorithmMappings) {
    struct Case {
        const char* label;
        EvpPkeyPtr key;
        const char* key_algorithm;
        const char* selector;
        const char* api_name;
        bool rsa;
        bool ec;
    };
    Case cases[] = {
        {"RSA-2048", make_key(KeyType::Rsa2048), "RSA-2048", "sha256_rsa", "RSA-SHA256", true,
         false},
        {"RSA-4096", make_key(KeyType::Rsa4096), "RSA-4096", "sha256_rsa", "RSA-SHA256", true,
         false},
        {"P-256", make_key(KeyType::P256), "ECDSA-secp256r1", "sha256_ecdsa", "ECDSA-SHA256", false,
         true},
        {"P-384", make_key(KeyType::P384), "ECDSA-secp384r1", "sha256_ecdsa", "ECDSA-SHA256", false,
         true},
        {"P-521", EvpPkeyPtr(EVP_EC_gen("P-521")), "ECDSA-secp521r1", "sha256_ecdsa",
         "ECDSA-SHA256", false, true},
        {"brainpool", EvpPkeyPtr(EVP_EC_gen("brainpoolP256r1")), "ECDSA-brainpoolP256r1",
         "sha256_ecdsa", "ECDSA-SHA256", false, true},
        {"Ed25519", make_key(KeyType::Ed25519), "ED25519", "sha256_rsa", "UNKNOWN", false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(c.key);
        const Issued ee = pki().issue_with_key(std::move(c.key));
        EXPECT_EQ(describe_certificate(ee.cert.get()).key_algorithm, c.key_algorithm);
        const EVP_PKEY* public_key = X509_get0_pubkey(ee.cert.get());
        for (const EVP_PKEY* key : {public_key, static_cast<const EVP_PKEY*>(ee.key.get())}) {
            EXPECT_EQ(asn1_signed_digest_algo_for_private_key(key), c.selector);
            EXPECT_EQ(api_signature_algorithm_name(key), c.api_name);
            EXPECT_EQ(is_rsa(key), c.rsa);
            EXPECT_EQ(is_ec(key), c.ec);
        }
    }
}

TEST(CertToDer, GivesTheBytesTheCertificateWasParsedFrom) {
    const Bytes original = pki().issue(KeyType::Rsa2048, CertOptions::with_cn("Ação")).cert_der();
    const X509Ptr parsed = parse_der_certificate(original);
    EXPECT_EQ(cert_to_der(parsed.get()), original);
    Bytes trailing = original;
    trailing.push_back(0);
    EXPECT_THROW(parse_der_certificate(trailing), std::runtime_error);
    EXPECT_THROW(parse_der_certificate(hex_bytes("3003020101")), std::runtime_error);
}

}  // namespace
}  // namespace quorvel::test
