// The CMS inside a PDF signature: detached SignedData under PAdES AD-RB v1.3, its signed
// attributes exactly those the policy asks for, verified over the content it was made for.
#include "crypto/cades_sign.hpp"

#include "core/errors.hpp"
#include "crypto/openssl_util.hpp"
#include "crypto_test_helpers.hpp"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <algorithm>
#include <set>
#include <string>

namespace quorvel::test {
namespace {

// The signature-policy-identifier written out by hand: the PAdES AD-RB v1.3 OID, id-sha256
// without parameters (no NULL), the policy's signPolicyHash and its address as SPuri.
constexpr const char* PADES_POLICY_ID_HEX =
    "3081870608604c0107010b0103302f300b0609608648016503040201042023e4be4b9b362172e4ebb0e72b86a1"
    "33ece5aad843d8651c6e38a0ba3f08fc60304a3048060b2a864886f70d01091005011639687474703a2f2f706f"
    "6c6974696361732e69637062726173696c2e676f762e62722f50415f50416445535f41445f52425f76315f332e"
    "646572";

std::set<std::string> signed_attribute_oids(const EnvelopeView& view) {
    std::set<std::string> oids;
    for (int i = 0; i < CMS_signed_get_attr_count(view.signer_info); ++i) {
        X509_ATTRIBUTE* attribute = CMS_signed_get_attr(view.signer_info, i);
        char text[128];
        OBJ_obj2txt(text, sizeof text, X509_ATTRIBUTE_get0_object(attribute), 1);
        oids.insert(text);
    }
    return oids;
}

class PadesCmsTest : public ::testing::TestWithParam<KeyType> {};

TEST_P(PadesCmsTest, DetachedUnderThePadesPolicyWithoutSigningTimeAndVerifiable) {
    const auto signer = std::make_shared<TestSigner>(TestPki::shared().issue(GetParam()),
                                                     TestPki::shared().chain());
    const Bytes content = hex_bytes("255044462d312e370a");  // "%PDF-1.7\n"
    const Bytes cms = sign_pades_cms(sha256(content), signer);

    const EnvelopeView view = parse_envelope(cms);
    EXPECT_EQ(CMS_is_detached(view.cms.get()), 1);
    EXPECT_EQ(signed_attribute_oids(view),
              (std::set<std::string>{"1.2.840.113549.1.9.3", "1.2.840.113549.1.9.4",
                                     "1.2.840.113549.1.9.16.2.47", ID_SIG_POLICY_ID}));
    EXPECT_EQ(to_hex(signed_attribute_value(view, ID_SIG_POLICY_ID)), PADES_POLICY_ID_HEX);
    // message-digest: OCTET STRING of the content's SHA-256.
    Bytes digest_value = {0x04, 0x20};
    const Bytes digest = sha256(content);
    digest_value.insert(digest_value.end(), digest.begin(), digest.end());
    EXPECT_EQ(signed_attribute_value(view, "1.2.840.113549.1.9.4"), digest_value);
    // The strict DER order of the SET, as a verifier that re-encodes it expects, and the signer
    // was given the digest of exactly that SET.
    Bytes reencoded = reencoded_signed_attributes(view);
    ASSERT_EQ(signer->digests.size(), 1u);
    EXPECT_EQ(signer->digests[0], sha256(reencoded));
    reencoded[0] = 0xA0;
    EXPECT_TRUE(contains(cms, reencoded));

    // The signer's certificate and its chain travel inside.
    STACK_OF(X509)* certificates = CMS_get1_certs(view.cms.get());
    EXPECT_EQ(sk_X509_num(certificates), 3);
    sk_X509_pop_free(certificates, X509_free);

    VerifyOptions options;
    options.detached_content = content;
    const Verification verified =
        verify_with_openssl(cms, TestPki::shared().root().cert.get(), options);
    EXPECT_TRUE(verified.ok) << verified.detail;
    options.detached_content = hex_bytes("255044462d312e360a");
    EXPECT_FALSE(verify_with_openssl(cms, TestPki::shared().root().cert.get(), options).ok);
}

INSTANTIATE_TEST_SUITE_P(Keys, PadesCmsTest,
                         ::testing::Values(KeyType::Rsa2048, KeyType::P256, KeyType::P384),
                         [](const auto& param_info) {
                             return key_type_test_name(param_info.param);
                         });

TEST(PadesCmsFailures, ADigestOfAnotherLengthIsRefusedBeforeTheSigner) {
    const auto signer = std::make_shared<TestSigner>(TestPki::shared().issue(KeyType::P256),
                                                     TestPki::shared().chain());
    for (const std::size_t length : {0u, 20u, 31u, 33u, 64u}) {
        EXPECT_THROW(sign_pades_cms(Bytes(length, 1), signer), InvalidValueError) << length;
    }
    EXPECT_EQ(signer->sign_calls, 0);
}

}  // namespace
}  // namespace quorvel::test
