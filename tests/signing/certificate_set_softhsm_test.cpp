// The set of certificates against SoftHSMv2: a real token's certificates listed without a PIN, a
// token put in while the set runs, and envelopes signed with a chosen token key that carry the
// issuers the token holds, checked by OpenSSL's and GnuTLS's verifiers.

#include "signing/certificate_set.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/messages.hpp"
#include "crypto/cades_sign.hpp"
#include "crypto/certificate.hpp"
#include "crypto/signer.hpp"
#include "crypto_test_helpers.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "state/agent_state.hpp"
#include "support/softhsm_fixture.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::test {
namespace {

// Computes the id as the hex SHA-256 of the DER, so a test can look up a certificate without first
// listing the set.
std::string id_of(const Issued& pair) {
    return to_hex(sha256(pair.cert_der()));
}

// Puts two key pairs, one P-256 and one RSA, on a fresh token before each test. The set is not
// built until start(), so a test can add more objects to the token first.
class CertificateSetSoftHsmTest : public ::testing::Test {
protected:
    CertificateSetSoftHsmTest()
        : ana(TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Ana Token"))),
          bruno(TestPki::shared().issue(KeyType::Rsa2048, CertOptions::with_cn("Bruno Token"))) {
        token.import(ana, "0a1b");
        token.import(bruno, "c0de");
    }
    ~CertificateSetSoftHsmTest() override {
        // Members outlive the destructor body, so the set must be destroyed here for the check
        // below to see its modules released.
        set.reset();
        EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
    }

    CertificateSet& start() {
        CertificateSetOptions options;
        options.cache_file = dir / "certificates.json";
        // Whatever it is asked, the finder names SoftHSM alone, which keeps other drivers on the
        // machine out of the test.
        options.drivers = [](const std::string&) {
            return std::vector<std::string>{SoftHsmToken::MODULE};
        };
        // An hour is far longer than a test, so changes on the token are picked up by an explicit
        // refresh() and not by a timed poll.
        options.poll_interval = std::chrono::hours(1);
        options.save = [](const Settings&) {};
        set = std::make_unique<CertificateSet>(state, options);
        // ASSERT_TRUE needs a function returning void, so a timeout here is recorded and the test
        // goes on.
        EXPECT_TRUE(set->wait_ready(std::chrono::seconds(10)));
        return *set;
    }

    // Members are destroyed in reverse order, so the set goes before the state it was built with,
    // and the token goes last.
    SoftHsmToken token;
    Issued ana, bruno;
    TempDir dir;
    AgentState state;
    std::unique_ptr<CertificateSet> set;
};

TEST_F(CertificateSetSoftHsmTest, ListsTheTokensCertificatesAndNoticesANewToken) {
    start();
    auto listed = set->entries();
    // Nothing has supplied a PIN yet, so both entries must be listed and still ask for one.
    ASSERT_EQ(listed.size(), 2U);
    for (const CertificateEntry& entry : listed) {
        EXPECT_EQ(entry.source, CertificateKind::token);
        EXPECT_EQ(entry.location, SoftHsmToken::LABEL);
        EXPECT_EQ(entry.access, CertificateAccess::needs_pin);
    }
    EXPECT_TRUE(set->find(id_of(ana)));
    EXPECT_TRUE(set->find(id_of(bruno)));

    token.add_token("segundo");
    const Issued carla = TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Carla"));
    token.import(carla, "0c", true, "segundo");
    set->refresh();
    // The assertion stops the test before the next line dereferences an empty result.
    ASSERT_TRUE(set->find(id_of(carla)));
    EXPECT_EQ(set->find(id_of(carla))->location, "segundo");
    EXPECT_EQ(set->entries().size(), 3U);
}

// Each key signs an envelope that OpenSSL and GnuTLS verify with the root alone: the intermediate
// travels in the envelope, taken from the token.
TEST_F(CertificateSetSoftHsmTest, ATokenKeySignsWithItsIssuersInTheEnvelope) {
    // Both authorities are imported before start(), so the first listing already meets four
    // certificates and must still report two entries.
    token.import_certificate(TestPki::shared().intermediate().cert.get(), "ca01");
    token.import_certificate(TestPki::shared().root().cert.get(), "ca02");
    start();
    EXPECT_EQ(set->entries().size(), 2U) << "authorities are not entries";
    const std::string document = "conteúdo assinado no token";
    // The size counts bytes, not characters: in UTF-8 the 26 characters take 27 bytes, since "ú"
    // needs two. The view points into document, which must outlive the loop.
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
    for (const Issued* pair : {&ana, &bruno}) {
        SCOPED_TRACE(describe_certificate(pair->cert.get()).subject_cn);
        const std::string id = id_of(*pair);
        const UnlockResult opened = set->unlock(id, SharedSecret(SoftHsmToken::PIN), false);
        ASSERT_TRUE(opened.ok) << opened.message;
        const auto signer = set->signer_for(id);
        // X509_cmp gives 0 for equal certificates, which shows that the id led to this pair's
        // signer and not the other's.
        EXPECT_EQ(X509_cmp(signer->certificate(), pair->cert.get()), 0);
        const auto [envelope, instant] = sign_bytes_cades_attached(bytes, signer);
        // Released only once the envelope exists. Since unlock() was called with remember set to
        // false, the entry must ask for the PIN again at the end of this pass.
        set->release_after_signature(id);
        const CliVerification verified =
            openssl_cms_verify(envelope, {TestPki::shared().root().cert.get()});
        EXPECT_TRUE(verified.ok) << verified.output;
        // The signature is attached, so the verifier can return the content, and it must match the
        // input byte for byte.
        EXPECT_EQ(verified.content, Bytes(bytes.begin(), bytes.end()));
        const Verification by_gnutls =
            verify_with_gnutls(envelope, TestPki::shared().root().cert.get());
        EXPECT_TRUE(by_gnutls.ok) << by_gnutls.detail;
        EXPECT_EQ(set->find(id)->access, CertificateAccess::needs_pin);
    }
}

TEST_F(CertificateSetSoftHsmTest, AWrongPinKeepsTheCertificateLocked) {
    start();
    // Asking to remember the PIN must not matter when the token refuses it.
    const UnlockResult refused = set->unlock(id_of(ana), SharedSecret("000000"), true);
    EXPECT_FALSE(refused.ok);
    // rfind from position 0 is a prefix test, so the message may carry further detail after the
    // fixed text.
    EXPECT_EQ(refused.message.rfind(std::string(messages::token_pin_incorrect), 0), 0U)
        << refused.message;
    EXPECT_EQ(set->find(id_of(ana))->access, CertificateAccess::needs_pin);
    // A locked certificate yields an exception, not a null signer.
    EXPECT_THROW(set->signer_for(id_of(ana)), CertificateNotConfiguredError);
}

}  // namespace
}  // namespace quorvel::test
