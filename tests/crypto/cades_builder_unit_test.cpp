// The signed attributes of the CAdES-BES builder byte for byte, the signing-time conversion and
// the policy rules. Whole envelopes are checked (and verified) in the integration tests.
#include "crypto/cades_builder.hpp"

#include "core/errors.hpp"
#include "crypto_test_helpers.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace quorvel::test {
namespace {

using namespace std::chrono;

std::string sha256_hex(ByteView data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    return to_hex(ByteView(digest, sizeof digest));
}

const std::string DOCUMENT = "abc";
const Bytes FAKE_CERT = {'c', 'e', 'r', 't', 'i', 'f', 'i', 'c', 'a', 'd', 'o'};

CadesInput sample_input() {
    CadesInput data;
    data.document_bytes = as_bytes(DOCUMENT);
    data.signer_cert_der = FAKE_CERT;
    data.signing_time = sys_days(2025y / 1 / 2) + 3h + 4min + 5s + 678ms;
    return data;
}

std::string refusal_message(const std::string& policy) {
    return "Hash interno da política '" + policy +
           "' não configurado. Obtenha o hash do arquivo .der oficial no repositório ITI e "
           "atualize POLICY_HASHES em cades_builder (ou execute execute_once/extract_policy_hash "
           "sobre o DER).";
}

// The two versions of AD-RB the agent signs under: the DER of the policy OID and its SHA-256.
struct AdRbVersion {
    const char* name;
    const char* oid_der;
    const char* hash;
};
const AdRbVersion AD_RB_VERSIONS[] = {
    {"AD_RB", "0608604c010701010203",
     "b16e88bbf77322a67995b79078778ed3d0ea7c88587b6f6d518b715e8f76a3d5"},
    {"AD_RB_V2_4", "0608604c010701010204",
     "1f3c904c44c392feef447e21faa7a04e85d9c0153346320f557b7042af5dcf13"},
};

TEST(CadesSignedAttributes, AreTheFiveAttributesInDerByteForByte) {
    for (const AdRbVersion& version : AD_RB_VERSIONS) {
        SCOPED_TRACE(version.name);
        const std::string expected =
            "3181f0"
            // content-type: id-data
            "3018"
            "06092a864886f70d010903"
            "310b"
            "06092a864886f70d010701"
            // signing-time: UTCTime 250102030405Z (the .678 is dropped)
            "301c"
            "06092a864886f70d010905"
            "310f"
            "170d"
            "3235303130323033303430355a"
            // message-digest: SHA-256 of the document
            "302f"
            "06092a864886f70d010904"
            "3122"
            "0420" +
            sha256_hex(as_bytes(DOCUMENT)) +
            // signing-certificate-v2: one ESSCertIDv2 with only certHash (hashAlgorithm is
            // DEFAULT)
            "3037"
            "060b2a864886f70d010910022f"
            "3128"
            "3026"
            "3024"
            "3022"
            "0420" +
            sha256_hex(FAKE_CERT) +
            // signature-policy-identifier: the policy's OID and SHA-256
            "304c"
            "060b2a864886f70d010910020f"
            "313d"
            "303b" +
            version.oid_der +
            "302f"
            "300b"
            "0609608648016503040201"
            "0420" +
            version.hash;

        const CadesBuilder builder;
        CadesInput data = sample_input();
        data.policy = version.name;
        const Bytes first = builder.compute_signed_attrs_der(data);
        EXPECT_EQ(to_hex(first), expected);
        EXPECT_EQ(builder.compute_signed_attrs_der(data), first);
        // A record that names no policy is AD-RB v2.3's.
        if (std::string_view(version.name) == "AD_RB") {
            EXPECT_EQ(to_hex(builder.compute_signed_attrs_der(sample_input())), expected);
        }
    }
}

TEST(CadesSignedAttributes, RawSignatureAndAttachedDoNotChangeThem) {
    const CadesBuilder builder;
    CadesInput data = sample_input();
    const Bytes reference = builder.compute_signed_attrs_der(data);
    data.raw_signature = Bytes(256, 1);
    data.attached = false;
    data.asn1_signed_digest_algo = "sha256_ecdsa";
    data.cert_chain_der = {Bytes{1, 2, 3}};
    EXPECT_EQ(builder.compute_signed_attrs_der(data), reference);
}

TEST(CadesSignedAttributes, TakeAGivenDocumentDigestInsteadOfHashing) {
    const CadesBuilder builder;
    CadesInput data = sample_input();
    const Bytes reference = builder.compute_signed_attrs_der(data);
    // The digest computed elsewhere gives the same bytes.
    data.document_sha256 = sha256(data.document_bytes);
    EXPECT_EQ(builder.compute_signed_attrs_der(data), reference);
    // The given digest is the one used: it is written as it is, not recomputed.
    data.document_sha256 = Bytes(32, 0xAB);
    const std::string attrs = to_hex(builder.compute_signed_attrs_der(data));
    EXPECT_NE(attrs.find("0420" + to_hex(Bytes(32, 0xAB))), std::string::npos);
    EXPECT_EQ(attrs.find(sha256_hex(as_bytes(DOCUMENT))), std::string::npos);
    // Anything but 32 bytes is refused.
    for (const std::size_t size : {0u, 20u, 31u, 33u, 64u}) {
        data.document_sha256 = Bytes(size, 1);
        EXPECT_THROW(builder.compute_signed_attrs_der(data), InvalidValueError) << size;
    }
}

TEST(CadesSigningTime, IsUtcWholeSeconds) {
    struct Case {
        const char* label;
        SigningTime time;
        const char* utc_time;
    };
    const Case cases[] = {
        {"UTC instant with milliseconds", sys_days(2025y / 1 / 2) + 3h + 4min + 5s + 678ms,
         "250102030405Z"},
        {"fields at offset -03:00",
         SigningTime(local_days(2025y / 1 / 1) + 21h + 30min, minutes(-180)), "250102003000Z"},
        {"fields at offset +05:30",
         SigningTime(local_days(2025y / 1 / 2) + 5h + 30min + 59s + 999999us, minutes(330)),
         "250102000059Z"},
        {"fields without a zone", SigningTime(local_days(2025y / 1 / 2) + 12h), "250102120000Z"},
        {"just before a second", sys_days(2030y / 6 / 30) + 23h + 59min + 59s + 999999us,
         "300630235959Z"},
    };
    const CadesBuilder builder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CadesInput data = sample_input();
        data.signing_time = c.time;
        const Bytes attrs = builder.compute_signed_attrs_der(data);
        Bytes utc_time{0x17, 0x0d};
        const std::string text = c.utc_time;
        utc_time.insert(utc_time.end(), text.begin(), text.end());
        EXPECT_TRUE(contains(attrs, utc_time)) << to_hex(attrs);
    }
    EXPECT_EQ(CadesBuilder::utc_datetime_for_utctime(
                  SigningTime(local_days(2025y / 1 / 1) + 21h + 30min, minutes(-180))),
              sys_days(2025y / 1 / 2) + 30min);
}

TEST(CadesSigningTime, OutsideUtcTimeRangeIsAnInvalidValue) {
    const CadesBuilder builder;
    CadesInput data = sample_input();
    data.signing_time = sys_days(2050y / 1 / 1);
    EXPECT_THROW(builder.compute_signed_attrs_der(data), InvalidValueError);
}

TEST(CadesPolicy, TheTableNamesCurrentVersionsAndOnlyAdRbAndPadesHaveDigests) {
    const std::map<std::string, std::string, std::less<>> expected = {
        {"AD_RB", "2.16.76.1.7.1.1.2.3"}, {"AD_RB_V2_4", "2.16.76.1.7.1.1.2.4"},
        {"AD_RT", "2.16.76.1.7.1.2.2.4"}, {"AD_RC", "2.16.76.1.7.1.4.2.4"},
        {"AD_RA", "2.16.76.1.7.1.5.2.5"}, {"PADES_AD_RB_V1_3", "2.16.76.1.7.1.11.1.3"},
    };
    EXPECT_EQ(POLICY_OIDS, expected);
    EXPECT_EQ(POLICY_HASHES.size(), std::size(AD_RB_VERSIONS) + 1);
    const SignaturePolicy pades = CadesBuilder::sig_policy("PADES_AD_RB_V1_3");
    EXPECT_EQ(pades.oid, "2.16.76.1.7.1.11.1.3");
    EXPECT_EQ(to_hex(pades.hash),
              "23e4be4b9b362172e4ebb0e72b86a133ece5aad843d8651c6e38a0ba3f08fc60");
    EXPECT_EQ(pades.uri, "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_3.der");
    for (const AdRbVersion& version : AD_RB_VERSIONS) {
        SCOPED_TRACE(version.name);
        const SignaturePolicy policy = CadesBuilder::sig_policy(version.name);
        EXPECT_EQ(policy.oid, POLICY_OIDS.at(version.name));
        EXPECT_EQ(to_hex(policy.hash), version.hash);
    }
}

TEST(CadesPolicy, TheSignatureAlgorithmChoosesTheAdRbVersion) {
    EXPECT_EQ(std::string(QUORVEL_SIGNATURE_POLICY), "AD_RB");
    EXPECT_EQ(std::string(QUORVEL_EC_SIGNATURE_POLICY), "AD_RB_V2_4");
    EXPECT_EQ(signature_policy_for("sha256_rsa"), "AD_RB");
    EXPECT_EQ(signature_policy_for("sha256_ecdsa"), "AD_RB_V2_4");
}

TEST(CadesPolicy, PoliciesWithoutADigestAreRefusedBeforeAnythingIsBuilt) {
    const CadesBuilder builder;
    for (const std::string policy :
         {"AD_RT", "AD_RC", "AD_RA", "AD_XX", "ad_rb", "ad_rb_v2_4", "AD_RB_V2_3", ""}) {
        SCOPED_TRACE(policy);
        CadesInput data = sample_input();
        data.policy = policy;
        for (int operation = 0; operation < 2; ++operation) {
            try {
                if (operation == 0) {
                    builder.compute_signed_attrs_der(data);
                } else {
                    builder.build(data);
                }
                ADD_FAILURE() << "policy accepted";
            } catch (const InvalidValueError& error) {
                EXPECT_EQ(error.what(), refusal_message(policy));
            }
        }
    }
}

TEST(CadesBuild, RefusesAnUnknownAlgorithmSelectorAndUndecodableCertificate) {
    const CadesBuilder builder;
    CadesInput data = sample_input();
    data.signer_cert_der = TestPki::shared().root().cert_der();
    data.asn1_signed_digest_algo = "sha1_dsa";
    EXPECT_THROW(builder.build(data), InvalidValueError);
    data.asn1_signed_digest_algo = "sha256_rsa";
    data.signer_cert_der = FAKE_CERT;
    EXPECT_THROW(builder.build(data), InvalidValueError);
}

}  // namespace
}  // namespace quorvel::test
