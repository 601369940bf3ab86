// Whole CAdES-BES envelopes from the builder and from the attached-signing operation. Every
// envelope with a real signature is verified by OpenSSL (CMS_verify) and by GnuTLS (certtool),
// its attributes are read back through OpenSSL's CMS decoder, and its DER is checked for
// strictness.
#include "crypto/cades_builder.hpp"
#include "crypto/cades_sign.hpp"
#include "crypto/der.hpp"

#include "crypto_test_helpers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <random>

namespace quorvel::test {
namespace {

using namespace std::chrono;

constexpr const char* ID_CONTENT_TYPE = "1.2.840.113549.1.9.3";
constexpr const char* ID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4";
constexpr const char* ID_SIGNING_TIME = "1.2.840.113549.1.9.5";
constexpr const char* ID_SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char* ID_SIG_POLICY_ID = "1.2.840.113549.1.9.16.2.15";

Bytes sha256_of(ByteView data) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

Bytes random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

std::string utc_time_text(sys_seconds when) {
    const auto day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss clock{when - day};
    return fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", static_cast<int>(date.year()) % 100,
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

struct Expectation {
    ByteView document;
    const X509* signer = nullptr;
    const X509* trust_root = nullptr;
    std::vector<const X509*> envelope_chain{};  // certificates besides the signer's
    std::vector<const X509*> extra_for_verifier{};
    bool attached = true;
    bool rsa = true;
    std::optional<std::string> utc_time{};
};

Bytes der_of(const X509* cert) {
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

// The version INTEGERs of SignedData and SignerInfo and the presence of eContent and crls, read
// by walking the DER.
struct Skeleton {
    std::string signed_data_version;
    std::string signer_info_version;
    bool has_econtent = false;
    bool has_crls = false;
};

Skeleton read_skeleton(ByteView envelope) {
    Skeleton s;
    der::Reader top(envelope);
    der::Reader content_info(top.next(der::SEQUENCE).content);
    top.expect_end();
    content_info.next(der::OBJECT_IDENTIFIER);
    der::Reader explicit0(content_info.next(der::context_tag(0)).content);
    der::Reader signed_data(explicit0.next(der::SEQUENCE).content);
    s.signed_data_version = to_hex(signed_data.next(der::INTEGER).content);
    signed_data.next(der::SET);
    der::Reader encap(signed_data.next(der::SEQUENCE).content);
    encap.next(der::OBJECT_IDENTIFIER);
    s.has_econtent = encap.next_if(der::context_tag(0)).has_value();
    signed_data.next(der::context_tag(0));
    s.has_crls = signed_data.next_if(der::context_tag(1)).has_value();
    der::Reader infos(signed_data.next(der::SET).content);
    signed_data.expect_end();
    der::Reader info(infos.next(der::SEQUENCE).content);
    infos.expect_end();
    s.signer_info_version = to_hex(info.next(der::INTEGER).content);
    return s;
}

// Verifies the envelope with both verifiers and checks everything the format fixes.
void check_envelope(ByteView envelope, const Expectation& e) {
    VerifyOptions options;
    options.extra_certs = e.extra_for_verifier;
    if (!e.attached) {
        options.detached_content = Bytes(e.document.begin(), e.document.end());
    }
    const Verification openssl = verify_with_openssl(envelope, e.trust_root, options);
    EXPECT_TRUE(openssl.ok) << openssl.detail;
    if (e.attached) {
        EXPECT_TRUE(openssl.content == Bytes(e.document.begin(), e.document.end()))
            << "embedded document differs from the original";
    }
    const Verification gnutls = verify_with_gnutls(envelope, e.trust_root, options);
    EXPECT_TRUE(gnutls.ok) << gnutls.detail;

    const EnvelopeView view = parse_envelope(envelope);
    EXPECT_EQ(CMS_is_detached(view.cms.get()), e.attached ? 0 : 1);
    EXPECT_EQ(CMS_signed_get_attr_count(view.signer_info), 5);
    EXPECT_EQ(to_hex(signed_attribute_value(view, ID_CONTENT_TYPE)), "06092a864886f70d010701");
    EXPECT_EQ(to_hex(signed_attribute_value(view, ID_MESSAGE_DIGEST)),
              "0420" + to_hex(sha256_of(e.document)));
    EXPECT_EQ(to_hex(signed_attribute_value(view, ID_SIGNING_CERTIFICATE_V2)),
              "3026302430220420" + to_hex(sha256_of(der_of(e.signer))));
    EXPECT_EQ(to_hex(signed_attribute_value(view, ID_SIG_POLICY_ID)),
              "303b0608604c010701010203302f300b06096086480165030402010420" +
                  std::string(AD_RB_POLICY_HASH_HEX));
    const Bytes time_value = signed_attribute_value(view, ID_SIGNING_TIME);
    ASSERT_EQ(time_value.size(), 15u);
    EXPECT_EQ(time_value[0], 0x17);
    if (e.utc_time) {
        EXPECT_EQ(std::string(time_value.begin() + 2, time_value.end()), *e.utc_time);
    }

    // Strict DER: OpenSSL's own re-encoding of the attributes, sorted, is what the envelope holds.
    Bytes reencoded = reencoded_signed_attributes(view);
    reencoded[0] = 0xA0;
    EXPECT_TRUE(contains(envelope, reencoded)) << "signed attributes are not in DER order";

    // Algorithms: id-sha256 without parameters; NULL parameters for RSA, none for ECDSA.
    X509_ALGOR* digest_alg = nullptr;
    X509_ALGOR* signature_alg = nullptr;
    CMS_SignerInfo_get0_algs(view.signer_info, nullptr, nullptr, &digest_alg, &signature_alg);
    const ASN1_OBJECT* oid = nullptr;
    int param_type = 0;
    X509_ALGOR_get0(&oid, &param_type, nullptr, digest_alg);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256);
    EXPECT_EQ(param_type, V_ASN1_UNDEF);
    X509_ALGOR_get0(&oid, &param_type, nullptr, signature_alg);
    EXPECT_EQ(OBJ_obj2nid(oid), e.rsa ? NID_sha256WithRSAEncryption : NID_ecdsa_with_SHA256);
    EXPECT_EQ(param_type, e.rsa ? V_ASN1_NULL : V_ASN1_UNDEF);

    // Certificates: the signer's and the chain's, each unchanged, in DER order.
    STACK_OF(X509)* certs = CMS_get1_certs(view.cms.get());
    std::vector<Bytes> in_envelope;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        in_envelope.push_back(der_of(sk_X509_value(certs, i)));
    }
    sk_X509_pop_free(certs, X509_free);
    std::vector<Bytes> wanted{der_of(e.signer)};
    for (const X509* cert : e.envelope_chain) {
        wanted.push_back(der_of(cert));
    }
    EXPECT_TRUE(std::is_sorted(in_envelope.begin(), in_envelope.end()));
    std::sort(wanted.begin(), wanted.end());
    EXPECT_TRUE(in_envelope == wanted) << "certificate set differs";

    // SignerInfo sid: issuer and serial copied from the certificate's own encoding.
    EXPECT_EQ(CMS_SignerInfo_cert_cmp(view.signer_info, const_cast<X509*>(e.signer)), 0);
    const unsigned char* issuer_der = nullptr;
    std::size_t issuer_len = 0;
    X509_NAME_get0_der(X509_get_issuer_name(e.signer), &issuer_der, &issuer_len);
    unsigned char* serial_der = nullptr;
    const int serial_len = i2d_ASN1_INTEGER(X509_get0_serialNumber(e.signer), &serial_der);
    Bytes sid_content(issuer_der, issuer_der + issuer_len);
    sid_content.insert(sid_content.end(), serial_der, serial_der + serial_len);
    OPENSSL_free(serial_der);
    EXPECT_TRUE(contains(envelope, sid_content));

    const Skeleton skeleton = read_skeleton(envelope);
    EXPECT_EQ(skeleton.signed_data_version, "01");
    EXPECT_EQ(skeleton.signer_info_version, "01");
    EXPECT_EQ(skeleton.has_econtent, e.attached);
    EXPECT_FALSE(skeleton.has_crls);
}

class AttachedSigning : public ::testing::TestWithParam<KeyType> {};

TEST_P(AttachedSigning, EnvelopeVerifiesAndCarriesTheDigestAndInstantItWasSignedWith) {
    const TestPki& pki = TestPki::shared();
    const Issued identity = pki.issue(GetParam(), CertOptions::with_cn("Assinante Ação: 123"));
    const auto signer = std::make_shared<TestSigner>(identity.copy(), pki.chain());
    const Bytes document = random_bytes(10000, 1);

    const auto before = system_clock::now();
    const auto [envelope, instant] = sign_bytes_cades_attached(document, signer);
    const auto after = system_clock::now();

    EXPECT_GE(instant, floor<microseconds>(before));
    EXPECT_LE(instant, after);
    const bool rsa = GetParam() == KeyType::Rsa2048 || GetParam() == KeyType::Rsa4096;
    check_envelope(envelope, Expectation{.document = document,
                                         .signer = identity.cert.get(),
                                         .trust_root = pki.root().cert.get(),
                                         .envelope_chain = {pki.intermediate().cert.get(),
                                                            pki.root().cert.get()},
                                         .rsa = rsa,
                                         .utc_time = utc_time_text(floor<seconds>(instant))});

    // The signer was asked once, for the SHA-256 of exactly the attribute bytes in the envelope.
    ASSERT_EQ(signer->digests.size(), 1u);
    const Bytes attributes = reencoded_signed_attributes(parse_envelope(envelope));
    EXPECT_EQ(to_hex(signer->digests[0]), to_hex(sha256_of(attributes)));
}

INSTANTIATE_TEST_SUITE_P(Keys, AttachedSigning,
                         ::testing::Values(KeyType::Rsa2048, KeyType::Rsa4096, KeyType::P256,
                                           KeyType::P384),
                         [](const auto& p) { return key_type_test_name(p.param); });

TEST(AttachedSigningEdges, SingleByteDocumentAndSignerWithoutChain) {
    const TestPki& pki = TestPki::shared();
    const Issued identity = pki.issue(KeyType::P256);
    const auto signer = std::make_shared<TestSigner>(identity.copy());
    const Bytes document{0x00};
    const auto [envelope, instant] = sign_bytes_cades_attached(document, signer);
    check_envelope(envelope, Expectation{.document = document,
                                         .signer = identity.cert.get(),
                                         .trust_root = pki.root().cert.get(),
                                         .extra_for_verifier = {pki.intermediate().cert.get()},
                                         .rsa = false});
    // Without the intermediate nothing links the signer to the root.
    EXPECT_FALSE(verify_with_openssl(envelope, pki.root().cert.get()).ok);
    EXPECT_FALSE(verify_with_gnutls(envelope, pki.root().cert.get()).ok);
}

TEST(AttachedSigningEdges, LargeDocumentUsesLongLengthsAndVerifies) {
    const TestPki& pki = TestPki::shared();
    const Issued identity = pki.issue(KeyType::Rsa2048);
    const auto signer = std::make_shared<TestSigner>(identity.copy(), pki.chain());
    const Bytes document = random_bytes(3 * 1024 * 1024 + 17, 2);
    const auto [envelope, instant] = sign_bytes_cades_attached(document, signer);
    EXPECT_EQ(to_hex(ByteView(envelope).first(2)), "3083");  // ContentInfo length in 3 octets
    check_envelope(envelope, Expectation{.document = document,
                                         .signer = identity.cert.get(),
                                         .trust_root = pki.root().cert.get(),
                                         .envelope_chain = {pki.intermediate().cert.get(),
                                                            pki.root().cert.get()},
                                         .rsa = true});
}

TEST(AttachedSigningEdges, IssuerAndSerialAreCopiedExactly) {
    // An issuer with accents in its name and a serial with the high bit set (DER 00 9C 01 02).
    CertOptions ca_options;
    ca_options.subject = {{"C", "BR"}, {"O", "ICP-Teste"}, {"CN", "Autoridade Certificadora Ação"}};
    const Issued ca{make_certificate(make_key(KeyType::P256).get(), ca_options, nullptr, true),
                    nullptr};
    EvpPkeyPtr ca_key = make_key(KeyType::P256);
    const Issued ca_with_key{make_certificate(ca_key.get(), ca_options, nullptr, true),
                             std::move(ca_key)};
    CertOptions ee_options = CertOptions::with_cn("Signatário");
    ee_options.serial = {0x9C, 0x01, 0x02};
    EvpPkeyPtr ee_key = make_key(KeyType::P256);
    X509Ptr ee_cert = make_certificate(ee_key.get(), ee_options, &ca_with_key, false);
    const Issued ee{std::move(ee_cert), std::move(ee_key)};

    const auto signer = std::make_shared<TestSigner>(ee.copy());
    const Bytes document = random_bytes(100, 3);
    const auto [envelope, instant] = sign_bytes_cades_attached(document, signer);
    check_envelope(envelope, Expectation{.document = document,
                                         .signer = ee.cert.get(),
                                         .trust_root = ca_with_key.cert.get(),
                                         .rsa = false});
    EXPECT_TRUE(contains(envelope, hex_bytes("0204009c0102")));
    EXPECT_FALSE(verify_with_openssl(envelope, ca.cert.get()).ok);  // a different CA key
}

// A record prepared like the attached-signing operation does it, for direct builder tests.
struct PreparedInput {
    Issued identity;
    Bytes document;
    CadesInput data;
};

PreparedInput prepare(KeyType type, bool attached) {
    PreparedInput p{TestPki::shared().issue(type), random_bytes(5000, 4), {}};
    p.data.document_bytes = p.document;
    p.data.signer_cert_der = p.identity.cert_der();
    for (const auto& cert : TestPki::shared().chain()) {
        p.data.cert_chain_der.push_back(der_of(cert.get()));
    }
    p.data.signing_time = sys_days(2026y / 12 / 1) + 10h + 11min + 12s + 999ms;
    p.data.asn1_signed_digest_algo = type == KeyType::P256 ? "sha256_ecdsa" : "sha256_rsa";
    p.data.attached = attached;
    return p;
}

TEST(CadesBuilderEnvelope, AttachedAndDetachedDifferOnlyByTheEmbeddedContent) {
    const CadesBuilder builder;
    for (bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "attached" : "detached");
        PreparedInput p = prepare(KeyType::P256, attached);
        const Bytes attributes = builder.compute_signed_attrs_der(p.data);
        EXPECT_EQ(builder.compute_signed_attrs_der(p.data), attributes);
        p.data.raw_signature = reference_sign(p.identity.key.get(), sha256_of(attributes));
        const Bytes envelope = builder.build(p.data);
        EXPECT_EQ(builder.build(p.data, attributes), envelope);

        Bytes implicit = attributes;
        implicit[0] = 0xA0;
        EXPECT_TRUE(contains(envelope, implicit));
        EXPECT_EQ(contains(envelope, p.document), attached);
        check_envelope(envelope,
                       Expectation{.document = p.document,
                                   .signer = p.identity.cert.get(),
                                   .trust_root = TestPki::shared().root().cert.get(),
                                   .envelope_chain = {TestPki::shared().intermediate().cert.get(),
                                                      TestPki::shared().root().cert.get()},
                                   .attached = attached,
                                   .rsa = false,
                                   .utc_time = "261201101112Z"});
    }
}

TEST(CadesBuilderEnvelope, DetachedEnvelopeDoesNotVerifyAgainstOtherContent) {
    const CadesBuilder builder;
    PreparedInput p = prepare(KeyType::Rsa2048, false);
    p.data.raw_signature =
        reference_sign(p.identity.key.get(), sha256_of(builder.compute_signed_attrs_der(p.data)));
    const Bytes envelope = builder.build(p.data);
    Bytes other = p.document;
    other[10] ^= 1;
    VerifyOptions options;
    options.detached_content = other;
    EXPECT_FALSE(verify_with_openssl(envelope, TestPki::shared().root().cert.get(), options).ok);
    EXPECT_FALSE(verify_with_gnutls(envelope, TestPki::shared().root().cert.get(), options).ok);
}

TEST(CadesBuilderEnvelope, EmptySignatureIsBuiltButRejectedByVerifiers) {
    const CadesBuilder builder;
    PreparedInput p = prepare(KeyType::Rsa2048, true);
    p.data.cert_chain_der.clear();
    const Bytes envelope = builder.build(p.data);
    const EnvelopeView view = parse_envelope(envelope);
    ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(view.signer_info);
    EXPECT_EQ(ASN1_STRING_length(signature), 0);
    STACK_OF(X509)* certs = CMS_get1_certs(view.cms.get());
    EXPECT_EQ(sk_X509_num(certs), 1);
    sk_X509_pop_free(certs, X509_free);
    EXPECT_EQ(read_skeleton(envelope).signed_data_version, "01");
    VerifyOptions options;
    options.extra_certs = {TestPki::shared().intermediate().cert.get()};
    EXPECT_FALSE(verify_with_openssl(envelope, TestPki::shared().root().cert.get(), options).ok);
    EXPECT_FALSE(verify_with_gnutls(envelope, TestPki::shared().root().cert.get(), options).ok);
}

TEST(CadesBuilderEnvelope, ChangedDocumentInsideTheEnvelopeIsDetected) {
    const TestPki& pki = TestPki::shared();
    const auto signer = std::make_shared<TestSigner>(pki.issue(KeyType::P384), pki.chain());
    const Bytes document = random_bytes(2000, 5);
    auto [envelope, instant] = sign_bytes_cades_attached(document, signer);
    const auto at = std::search(envelope.begin(), envelope.end(), document.begin(), document.end());
    ASSERT_NE(at, envelope.end());
    *(at + 1000) ^= 0x01;
    EXPECT_FALSE(verify_with_openssl(envelope, pki.root().cert.get()).ok);
    EXPECT_FALSE(verify_with_gnutls(envelope, pki.root().cert.get()).ok);
}

}  // namespace
}  // namespace quorvel::test
