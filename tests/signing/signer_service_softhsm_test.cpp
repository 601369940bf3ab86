// The signing service against SoftHSMv2: a real token opened, used, replaced and listed, and a
// PIN the token refuses.

#include "signing/signer_service.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "crypto/signer.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "state/agent_state.hpp"
#include "support/softhsm_fixture.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::test {
namespace {

// Token work asks nothing of a person here: the PIN is always given.
class NoPrompts final : public SignerPrompts {
public:
    // An empty optional is the answer of a person who gave nothing, so a test that came to depend
    // on a prompt would go on without a secret.
    std::optional<SharedSecret> ask_file_password(const std::string&) override { return {}; }
    std::optional<SharedSecret> ask_token_pin() override { return {}; }
    TokenPrompts token_prompts() override { return {}; }
    void report_failure(const std::string&) override {}
};

class SignerServiceSoftHsmTest : public ::testing::Test {
protected:
    SignerServiceSoftHsmTest()
        : ana(TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Ana Token"))),
          bruno(TestPki::shared().issue(KeyType::Rsa2048, CertOptions::with_cn("Bruno Token"))) {
        // The hex text is the id under which `open_token` later finds each pair. Different ids and
        // different key types keep the two signers from being mistaken for each other.
        token.import(ana, "0a1b");
        token.import(bruno, "c0de");
    }
    ~SignerServiceSoftHsmTest() override {
        // Runs before the members are destroyed, while the service and its state are still alive.
        // Closing the active signer must release the last use of the PKCS#11 module, or the count
        // stays above zero.
        signers.install(nullptr, log);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
    }

    SoftHsmToken token;
    Issued ana, bruno;
    AgentState cfg;
    SignerService signers{cfg};
    NoPrompts prompts;
    std::shared_ptr<spdlog::logger> log = logging::get("quorvel.signing.test");
};

TEST_F(SignerServiceSoftHsmTest, OpensSignsAndReplacesTheTokenSigner) {
    const SharedSecret pin(SoftHsmToken::PIN);
    const auto first = signers.open_token(SoftHsmToken::MODULE, pin, "0a1b", prompts, log);
    ASSERT_EQ(cfg.active_signer(), first);
    EXPECT_EQ(X509_cmp(first->certificate(), ana.cert.get()), 0);
    // 32 bytes, the length of a SHA-256 digest. The same digest is signed with the P-256 key and
    // then with the RSA one.
    const Bytes digest(32, 0x5a);
    EXPECT_TRUE(signature_verifies(first->certificate(), digest, first->sign(digest)));
    // The service holds the caller's buffer and not a copy of the characters, so wiping the PIN
    // once reaches both.
    EXPECT_TRUE(signers.secrets().token_pin.shares_buffer_with(pin));

    const auto second = signers.open_token(SoftHsmToken::MODULE, pin, "c0de", prompts, log);
    ASSERT_EQ(cfg.active_signer(), second);
    EXPECT_EQ(X509_cmp(second->certificate(), bruno.cert.get()), 0);
    EXPECT_TRUE(signature_verifies(second->certificate(), digest, second->sign(digest)));
    EXPECT_EQ(cfg.cert.pkcs11_cert_id, "c0de");
    // The replaced signer was closed: its session is gone.
    EXPECT_THROW(first->sign(digest), SignerError);
}

TEST_F(SignerServiceSoftHsmTest, ListsEveryCertificateWithAKey) {
    const auto found = signers.list_token_certificates(SoftHsmToken::MODULE,
                                                       SharedSecret(SoftHsmToken::PIN), prompts);
    std::vector<std::string> names;
    for (const TokenCertificate& cert : found) {
        names.push_back(cert.subject_cn);
    }
    // Sorted because the order in which the token lists its objects is not part of what is tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Ana Token", "Bruno Token"}));
}

TEST_F(SignerServiceSoftHsmTest, AWrongPinLeavesNoSignerAndIsForgotten) {
    // The PIN is held first and then tried through the held handle, so the one refused is the one
    // the service remembers. That is the case in which it must be dropped.
    signers.remember_token_pin(SharedSecret("000000"));
    EXPECT_THROW(
        signers.open_token(SoftHsmToken::MODULE, signers.secrets().token_pin, "0a1b", prompts, log),
        TokenPinIncorrectError);
    EXPECT_EQ(cfg.active_signer(), nullptr);
    EXPECT_TRUE(signers.secrets().token_pin.empty());
    EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
}

}  // namespace
}  // namespace quorvel::test
