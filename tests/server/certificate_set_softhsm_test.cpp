// A token certificate of the set signing through the service: the key on SoftHSMv2, the envelope
// verified by OpenSSL and GnuTLS with the token's certificate as its signer.

#include "core/hex.hpp"
#include "crypto/certificate.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "server/base64.hpp"

#include "crypto_test_helpers.hpp"
#include "server_test_support.hpp"
#include "support/softhsm_fixture.hpp"
#include "test_catalog.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

using namespace quorvel;
using namespace quorvel::test;
namespace bj = boost::json;

namespace {

TEST(CertificateSetToken, SignsWithTheTokenKeyThePageAsksFor) {
    SoftHsmToken token;
    const TestPki& pki = TestPki::shared();
    const Issued first = pki.issue(KeyType::P256, CertOptions::with_cn("Tania Token"));
    const Issued second = pki.issue(KeyType::Rsa2048, CertOptions::with_cn("Tomas Token"));
    token.import(first, "0a1b");
    token.import(second, "c0de");

    auto cfg = make_test_config();
    auto catalog = std::make_shared<TestCatalog>();
    struct Key {
        const Issued& issued;
        std::shared_ptr<A3Pkcs11Signer> signer;
        std::string id;
    };
    std::vector<Key> keys;
    for (const auto& [issued, cka_id] :
         {std::pair<const Issued&, const char*>{first, "0a1b"}, {second, "c0de"}}) {
        auto signer =
            std::make_shared<A3Pkcs11Signer>(SoftHsmToken::MODULE, SoftHsmToken::PIN, cka_id);
        CertificateEntry entry = entry_of(signer->certificate(), CertificateKind::token);
        keys.push_back({issued, signer, entry.id});
        catalog->add(std::move(entry), signer);
    }
    cfg->set_certificate_catalog(catalog);
    ScriptedConfirmer confirmer(true);
    confirmer.install(*cfg);
    RunningServer server(*cfg);

    for (const Key& key : keys) {
        SCOPED_TRACE(key.id);
        catalog->clear_calls();
        const std::string document = "assinado no token";
        const std::string body = R"({"certificate_id": ")" + key.id + R"(", "document_bytes": ")" +
                                 base64::encode(as_bytes(document)) + "\"}";
        const HttpResponse r = http_exchange(server.port(), allowed_request("POST", "/sign", body));
        ASSERT_EQ(r.status, 200) << r.body;
        const bj::value answer = bj::parse(r.body);
        EXPECT_EQ(answer.at("certificate_id").as_string(), key.id);
        Bytes envelope;
        ASSERT_TRUE(base64::decode_strict(answer.at("signed_bytes").as_string(), envelope));
        VerifyOptions options;
        options.extra_certs = {pki.intermediate().cert.get()};
        const Verification openssl = verify_with_openssl(envelope, pki.root().cert.get(), options);
        EXPECT_TRUE(openssl.ok) << openssl.detail;
        EXPECT_EQ(openssl.content, Bytes(document.begin(), document.end()));
        const Verification gnutls = verify_with_gnutls(envelope, pki.root().cert.get(), options);
        EXPECT_TRUE(gnutls.ok) << gnutls.detail;
        const EnvelopeView view = parse_envelope(envelope);
        EXPECT_EQ(CMS_SignerInfo_cert_cmp(view.signer_info, key.issued.cert.get()), 0)
            << "the envelope names another signer";
        EXPECT_EQ(catalog->calls_of("release"), std::vector<std::string>{"release " + key.id});
    }
    ASSERT_EQ(confirmer.requests().size(), 2u);
    EXPECT_TRUE(confirmer.requests()[0].certificate_fixed);
    for (const Key& key : keys) key.signer->close();
}

}  // namespace
