// Several tokens on one driver, through the scriptable fake module: discovery walks every slot
// that holds a token, and a signer opens the token that holds the chosen certificate, spending no
// PIN try on the others.

#include "fake/fake_call_log.hpp"
#include "fake/fake_pkcs11.h"
#include "fake/fake_token_fixture.hpp"

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/token_scan.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using test::add_cert;
using test::add_key;
using test::add_pair;
using test::call_log;
using test::CertOptions;
using test::count_calls;
using test::Issued;
using test::KeyType;
using test::TestPki;

const std::string FAKE = QUORVEL_FAKE_PKCS11_PATH;
constexpr const char* PIN_ONE = "1111";
constexpr const char* PIN_THREE = "3333";

// Slot 1 "Um" holds "Ana" (01) with PIN 1111; slot 2 "Vazio" holds nothing; slot 3 "Tres" holds
// "Bruno" (0c) with PIN 3333 and a certificate without key (0d).
class TokenSlotsTest : public test::FakeModuleTest {
protected:
    void SetUp() override {
        FakeModuleTest::SetUp();
        ana = TestPki::shared().issue(KeyType::Rsa2048, CertOptions::with_cn("Ana"));
        bruno = TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Bruno"));
        fake_add_token(1, "Um", PIN_ONE);
        add_pair(1, "01", ana);
        fake_add_token(2, "Vazio", PIN_ONE);
        fake_add_token(3, "Tres", PIN_THREE);
        add_pair(3, "0c", bruno);
        add_cert(3, "0d", ana.cert_der());
    }

    // The slots that C_OpenSession was called for, in order.
    static std::vector<std::string> sessions_opened() {
        std::vector<std::string> slots;
        for (const std::string& line : call_log()) {
            if (line.starts_with("C_OpenSession")) {
                slots.push_back(line.substr(
                    line.find("slot="), line.find(' ', line.find("slot=")) - line.find("slot=")));
            }
        }
        return slots;
    }

    Issued ana;
    Issued bruno;
};

TEST_F(TokenSlotsTest, ListingNamesEveryTokenPresentInSlotOrder) {
    EXPECT_EQ(list_tokens(FAKE), (std::vector<std::string>{"Um", "Vazio", "Tres"}));
    fake_set_token_present(2, 0);
    EXPECT_EQ(list_tokens(FAKE), (std::vector<std::string>{"Um", "Tres"}));
    EXPECT_EQ(count_calls("C_OpenSession"), 0);
    expect_all_released();
}

TEST_F(TokenSlotsTest, DiscoveryListsEveryTokenWithoutTryingThePinOnAny) {
    // A root certificate kept on the first token is an authority's: it is not offered.
    add_cert(1, "ca", TestPki::shared().root().cert_der());
    // Whatever was typed, and for whichever token: the same listing, and no login anywhere, so
    // that no token spends a try on a PIN meant for another.
    for (const char* pin : {PIN_ONE, PIN_THREE, "9999", ""}) {
        SCOPED_TRACE(std::string("PIN ") + pin);
        const long logins = count_calls("C_Login");
        const std::vector<TokenCertificate> found = discover_certificates(FAKE, pin);
        std::vector<std::string> ids;
        std::vector<CK_SLOT_ID> slots;
        std::vector<std::string> labels;
        for (const TokenCertificate& cert : found) {
            ids.push_back(cert.cert_id_hex);
            slots.push_back(cert.slot);
            labels.push_back(cert.token_label);
        }
        // The key is confirmed when the signer logs in, so the certificate without one (0d) is
        // listed too.
        EXPECT_EQ(ids, (std::vector<std::string>{"01", "0c", "0d"}));
        EXPECT_EQ(slots, (std::vector<CK_SLOT_ID>{1, 3, 3}));
        EXPECT_EQ(labels, (std::vector<std::string>{"Um", "Tres", "Tres"}));
        EXPECT_EQ(found[0].subject_cn, "Ana");
        EXPECT_EQ(found[1].subject_cn, "Bruno");
        EXPECT_EQ(count_calls("C_Login"), logins);
        expect_all_released();
    }
    EXPECT_EQ(count_calls("C_Login"), 0);

    // The one token left: logged in to once, and only certificates with a key are offered.
    fake_set_token_present(2, 0);
    fake_set_token_present(3, 0);
    const std::vector<TokenCertificate> alone = discover_certificates(FAKE, PIN_ONE);
    ASSERT_EQ(alone.size(), 1U);
    EXPECT_EQ(alone[0].cert_id_hex, "01");
    EXPECT_EQ(count_calls("C_Login"), 1);
    expect_all_released();
}

TEST_F(TokenSlotsTest, DiscoveryFailsOnlyWhenNoTokenCanBeRead) {
    // Every token's PIN is locked: the first token's answer is the listing's.
    for (unsigned long slot : {1UL, 2UL, 3UL}) {
        fake_set_token_flags(slot, CKF_USER_PIN_LOCKED);
    }
    EXPECT_THROW(discover_certificates(FAKE, PIN_ONE), TokenLockedError);
    expect_all_released();

    // One token still readable: it alone is listed.
    fake_set_token_flags(3, 0);
    const auto found = discover_certificates(FAKE, PIN_ONE);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].cert_id_hex, "0c");
    EXPECT_EQ(count_calls("C_Login"), 0);
    expect_all_released();

    // A keypad on the last token: listed like the others, nothing asked on the reader.
    fake_set_token_flags(1, 0);
    fake_set_token_flags(2, 0);
    fake_set_token_flags(3, CKF_PROTECTED_AUTHENTICATION_PATH);
    EXPECT_TRUE(token_has_pin_pad(FAKE));
    EXPECT_EQ(discover_certificates(FAKE, "").size(), 3U);
    EXPECT_EQ(count_calls("C_Login"), 0);
    expect_all_released();

    // No token at all: the same answer as with a single driver slot.
    fake_reset();
    EXPECT_THROW(discover_certificates(FAKE, PIN_ONE), TokenNotFoundError);
    EXPECT_THROW(A3Pkcs11Signer(FAKE, PIN_ONE, "01"), TokenNotFoundError);
    EXPECT_FALSE(token_has_pin_pad(FAKE));
    expect_all_released();
}

TEST_F(TokenSlotsTest, ATokenThatVanishesDuringDiscoveryIsLeftOut) {
    // A dry run finds the opening of the first token's session; the next run fails it as a
    // driver does for a token pulled out after the slots were listed.
    discover_certificates(FAKE, PIN_ONE);
    const auto lines = call_log();
    long open_first = -1;
    for (long i = 0; i < static_cast<long>(lines.size()); ++i) {
        if (lines[i].starts_with("C_OpenSession slot=1")) {
            open_first = i;
            break;
        }
    }
    ASSERT_NE(open_first, -1);
    fake_fail_call(fake_call_count() + open_first + 1, CKR_TOKEN_NOT_PRESENT);

    const auto found = discover_certificates(FAKE, PIN_THREE);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].cert_id_hex, "0c");
    EXPECT_EQ(found[0].slot, 3UL);
    expect_all_released();
}

TEST_F(TokenSlotsTest, SignerOpensTheTokenThatHoldsTheChosenCertificate) {
    {
        A3Pkcs11Signer signer(FAKE, PIN_THREE, std::string("0c"));
        EXPECT_EQ(describe_certificate(signer.certificate()).subject_cn, "Bruno");
        // Only the token that holds it was logged in to: no PIN try spent on the first.
        EXPECT_EQ(count_calls("C_Login"), 1);
        EXPECT_EQ(sessions_opened().back(), "slot=3");
        EXPECT_NO_THROW(signer.sign(Bytes(32, 5)));
    }
    expect_all_released();

    // Without a chosen certificate, or with one that no token shows, the first token is used,
    // with the same errors as a single token gives.
    {
        A3Pkcs11Signer signer(FAKE, PIN_ONE);
        EXPECT_EQ(describe_certificate(signer.certificate()).subject_cn, "Ana");
    }
    try {
        A3Pkcs11Signer signer(FAKE, PIN_ONE, std::string("beef"));
        ADD_FAILURE() << "a certificate no token holds was loaded";
    } catch (const CertificateInvalidError& error) {
        EXPECT_EQ(error.user_message(), messages::token_certificate_not_found);
    }
    EXPECT_THROW(A3Pkcs11Signer(FAKE, PIN_ONE, std::string("zz")), InvalidValueError);
    expect_all_released();
}

TEST_F(TokenSlotsTest, AfterThePullOutTheSignerReturnsToTheTokenThatHoldsItsCertificate) {
    TokenPrompts prompts;
    std::vector<std::string> reasons;
    prompts.ask_pin = [&reasons](const std::string& reason,
                                 const std::string&) -> std::optional<SharedSecret> {
        reasons.push_back(reason);
        return SharedSecret(std::string(PIN_THREE));
    };
    {
        A3Pkcs11Signer signer(FAKE, PIN_THREE, std::string("0c"), prompts);
        fake_set_token_present(3, 0);
        try {
            signer.sign(Bytes(32, 1));
            ADD_FAILURE() << "signed on a token that was pulled out";
        } catch (const SignFailedError& error) {
            EXPECT_EQ(error.user_message(), messages::token_removed);
        }
        fake_set_token_present(3, 1);
        const long logins = count_calls("C_Login");
        EXPECT_NO_THROW(signer.sign(Bytes(32, 2)));
        EXPECT_EQ(reasons,
                  std::vector<std::string>{std::string(messages::pin_after_reconnect_reason)});
        // One login, with the PIN of the token that holds the certificate, on that token.
        EXPECT_EQ(count_calls("C_Login"), logins + 1);
        EXPECT_EQ(sessions_opened().back(), "slot=3");
    }
    expect_all_released();
}

TEST_F(TokenSlotsTest, ScanningListsEveryTokensCertificatesWithoutALoginAndReadsATokenOnce) {
    TokenScanner scanner(FAKE);
    auto tokens = scanner.scan();
    ASSERT_EQ(tokens.size(), 3U);
    EXPECT_EQ(tokens[0].label, "Um");
    ASSERT_EQ(tokens[0].certificates.size(), 1U);
    EXPECT_EQ(tokens[0].certificates[0].der, ana.cert_der());
    EXPECT_EQ(tokens[0].certificates[0].cka_id, (Bytes{0x01}));
    EXPECT_TRUE(tokens[1].certificates.empty());
    EXPECT_EQ(tokens[2].label, "Tres");
    EXPECT_EQ(tokens[2].certificates.size(), 2U) << "with or without a key, before any login";
    EXPECT_EQ(count_calls("C_Login"), 0);
    EXPECT_EQ(pkcs11::loaded_module_count(), 0U) << "the driver is let go between scans";

    const long opened = count_calls("C_OpenSession");
    EXPECT_EQ(scanner.scan().size(), 3U);
    EXPECT_EQ(count_calls("C_OpenSession"), opened) << "tokens still in their slots not read again";

    fake_set_token_present(3, 0);
    tokens = scanner.scan();
    ASSERT_EQ(tokens.size(), 2U);
    EXPECT_EQ(tokens[1].label, "Vazio");
    fake_set_token_present(3, 1);
    tokens = scanner.scan();
    ASSERT_EQ(tokens.size(), 3U);
    EXPECT_EQ(tokens[2].certificates.size(), 2U);
    EXPECT_EQ(sessions_opened().back(), "slot=3") << "a token put back is read again";
}

// A login this process is making while a scan runs is not yet counted anywhere; the scan's
// session must not end it when it closes.
TEST_F(TokenSlotsTest, ScanningLeavesATokensLoginAlone) {
    pkcs11::Module module(FAKE);
    CK_FUNCTION_LIST* f = module.functions();
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    std::string pin = PIN_ONE;
    ASSERT_EQ(
        f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
        CKR_OK);
    ASSERT_EQ(fake_logged_in(), 1);
    TokenScanner(FAKE).scan();
    EXPECT_EQ(fake_logged_in(), 1);
    f->C_Logout(session);
    f->C_CloseSession(session);
}

}  // namespace
}  // namespace quorvel
