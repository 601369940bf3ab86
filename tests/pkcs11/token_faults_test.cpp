// The token signer and discovery against tokens that misbehave, through the scriptable fake
// module: drivers that cannot lock, tokens pulled out while loaded, readers with a keypad, PIN
// states the token reports, keys that ask for their PIN at every use, and keys whose CKA_ID does
// not match their certificate's.

#include "fake/fake_call_log.hpp"
#include "fake/fake_pkcs11.h"
#include "fake/fake_token_fixture.hpp"

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "crypto/signer.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include <algorithm>
#include <condition_variable>
#include <sstream>
#include <thread>

namespace quorvel {
namespace {

using pkcs11::Pkcs11Error;
using test::call_log;
using test::CertOptions;
using test::count_calls;
using test::Issued;
using test::KeyType;
using test::TestPki;

const std::string FAKE = QUORVEL_FAKE_PKCS11_PATH;
constexpr unsigned long SLOT = 3;
constexpr const char* PIN = "4321";

Issued valid_cert(KeyType type, const std::string& cn) {
    return TestPki::shared().issue(type, CertOptions::with_cn(cn));
}

// A certificate with a key of its own (issue() may reuse one key for every certificate).
Issued own_key_cert(KeyType type, const std::string& cn) {
    return TestPki::shared().issue_with_key(test::generate_key(type), CertOptions::with_cn(cn));
}

unsigned long add_object(CK_OBJECT_CLASS cls, const Bytes& id, ByteView value) {
    return test::add_fake_object(SLOT, cls, id, value);
}

unsigned long add_key(Bytes id) {
    const std::uint8_t opaque[] = {0x01};
    return add_object(CKO_PRIVATE_KEY, std::move(id), opaque);
}

void set_attribute(unsigned long object, CK_ATTRIBUTE_TYPE type, ByteView value) {
    fake_set_attribute(object, type, value.data(), value.size());
}

void set_ulong(unsigned long object, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    set_attribute(object, type,
                  ByteView(reinterpret_cast<const std::uint8_t*>(&value), sizeof value));
}

// The calls whose names start with one of `prefixes`, in order.
std::vector<std::string> calls_of(std::initializer_list<std::string_view> prefixes) {
    std::vector<std::string> out;
    for (const std::string& line : call_log()) {
        for (std::string_view prefix : prefixes) {
            if (line.starts_with(prefix)) {
                out.push_back(line);
                break;
            }
        }
    }
    return out;
}

std::string sign_failure(A3Pkcs11Signer& signer, std::uint8_t fill = 1) {
    try {
        signer.sign(Bytes(32, fill));
    } catch (const SignFailedError& error) {
        return error.user_message();
    }
    return "";
}

// Prompts that record what they were asked and answer from a script.
struct RecordingPrompts {
    std::vector<std::pair<std::string, std::string>> pins_asked;  // reason, warning
    std::vector<std::string> warnings;
    std::vector<std::string> reader_messages;
    std::optional<std::string> pin_answer = std::string(PIN);
    bool go_on = true;
    bool login_running_while_waiting = false;

    TokenPrompts prompts() {
        TokenPrompts p;
        p.ask_pin = [this](const std::string& reason,
                           const std::string& warning) -> std::optional<SharedSecret> {
            pins_asked.emplace_back(reason, warning);
            if (!pin_answer) return std::nullopt;
            return SharedSecret(*pin_answer);
        };
        p.confirm_login = [this](const std::string& warning) {
            warnings.push_back(warning);
            return go_on;
        };
        p.wait_on_reader = [this](const std::string& message,
                                  const std::shared_future<void>& done) {
            reader_messages.push_back(message);
            // The login is already waiting on the reader while the message is up.
            fake_wait_login_entered();
            login_running_while_waiting = fake_login_entered() == 1;
            fake_hold_login(0);
            done.wait();
        };
        return p;
    }
};

class TokenFaultsTest : public test::FakeModuleTest {
protected:
    // A token with one RSA or EC certificate and its key under CKA_ID 01.
    static Issued token_with(KeyType type) {
        Issued pair = valid_cert(type, "Titular");
        fake_add_token(SLOT, "T", PIN);
        add_object(CKO_CERTIFICATE, {0x01}, pair.cert_der());
        add_key({0x01});
        return pair;
    }
};

// ---- Initialisation ----

TEST_F(TokenFaultsTest, DriverThatCannotLockIsInitialisedWithoutArguments) {
    struct Case {
        CK_RV first_answer;
        bool loads;
        int initialize_attempts;
    } cases[] = {
        {CKR_CANT_LOCK, true, 2},
        {CKR_GENERAL_ERROR, false, 1},
        {CKR_ARGUMENTS_BAD, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(pkcs11::rv_text(c.first_answer));
        fake_reset();
        token_with(KeyType::Rsa2048);
        fake_fail_call(2, c.first_answer);  // call 1 is C_GetFunctionList, call 2 C_Initialize
        if (c.loads) {
            A3Pkcs11Signer signer(FAKE, PIN);
            EXPECT_EQ(fake_init_flags(), 0UL);  // the retry passed no arguments
            EXPECT_NO_THROW(signer.sign(Bytes(32, 7)));
        } else {
            EXPECT_THROW(A3Pkcs11Signer(FAKE, PIN), Pkcs11DriverNotFoundError);
        }
        EXPECT_EQ(count_calls("C_Initialize"), c.initialize_attempts);
        expect_all_released();
    }
}

// ---- PIN refusals and PIN state ----

TEST_F(TokenFaultsTest, EachPinRefusalHasItsOwnMessage) {
    struct Case {
        CK_RV rv;
        std::string code;
        std::string message;
    } cases[] = {
        {CKR_PIN_INCORRECT, "TOKEN_PIN_INCORRECT", "PIN do token incorreto."},
        {CKR_PIN_LEN_RANGE, "TOKEN_PIN_INCORRECT",
         "O PIN informado não tem o número de dígitos que o token aceita."},
        {CKR_PIN_LOCKED, "TOKEN_LOCKED",
         "Token bloqueado por excesso de tentativas de PIN. Desbloqueie com o PUK no gerenciador "
         "do fabricante."},
        {CKR_PIN_EXPIRED, "TOKEN_LOCKED",
         "O PIN do token expirou. Troque-o no gerenciador do fabricante e tente novamente."},
    };
    std::vector<std::string> seen;
    for (bool discovery : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(pkcs11::rv_text(c.rv) + (discovery ? " discovery" : " signer"));
            fake_reset();
            token_with(KeyType::P256);
            fake_set_rv("C_Login", c.rv);
            try {
                if (discovery) {
                    discover_certificates(FAKE, PIN);
                } else {
                    A3Pkcs11Signer signer(FAKE, PIN);
                }
                ADD_FAILURE() << "no error";
            } catch (const SignerError& error) {
                EXPECT_EQ(error.error_code(), c.code);
                EXPECT_EQ(error.user_message(), c.message);
                seen.push_back(error.user_message());
            }
            EXPECT_EQ(count_calls("C_Login"), 1);
            expect_all_released();
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 4);
}

TEST_F(TokenFaultsTest, PinStateIsReadAndWarnedOfBeforeTheLogin) {
    struct Case {
        const char* name;
        CK_FLAGS flags;
        bool go_on;
        std::string warning;  // shown before the login; empty: none
        long logins;
        std::string failure;  // empty: loads
    } cases[] = {
        {"nothing to report", 0, true, "", 1, ""},
        {"final try, go on", CKF_USER_PIN_FINAL_TRY, true,
         std::string(messages::pin_final_try_warning), 1, ""},
        {"final try wins over count low", CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW, true,
         std::string(messages::pin_final_try_warning), 1, ""},
        {"count low, go on", CKF_USER_PIN_COUNT_LOW, true,
         std::string(messages::pin_count_low_warning), 1, ""},
        {"final try, stop", CKF_USER_PIN_FINAL_TRY, false,
         std::string(messages::pin_final_try_warning), 0,
         "Login no token cancelado; nenhuma tentativa de PIN foi feita."},
        {"locked", CKF_USER_PIN_LOCKED, true, "", 0, std::string(messages::pin_locked_warning)},
    };
    for (bool discovery : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (discovery ? " discovery" : " signer"));
            fake_reset();
            token_with(KeyType::Rsa2048);
            fake_set_token_flags(SLOT, c.flags);
            RecordingPrompts recorded;
            recorded.go_on = c.go_on;
            std::string failure;
            try {
                if (discovery) {
                    EXPECT_EQ(discover_certificates(FAKE, PIN, recorded.prompts()).size(), 1U);
                } else {
                    A3Pkcs11Signer signer(FAKE, PIN, std::nullopt, recorded.prompts());
                }
            } catch (const SignerError& error) {
                failure = error.user_message();
            }
            EXPECT_EQ(failure, c.failure);
            EXPECT_EQ(recorded.warnings, c.warning.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{c.warning});
            EXPECT_EQ(count_calls("C_Login"), c.logins);
            // The token information is read before the login, never after it.
            const auto order = calls_of({"C_GetTokenInfo", "C_Login"});
            ASSERT_FALSE(order.empty());
            EXPECT_TRUE(order.front().starts_with("C_GetTokenInfo"));
            expect_all_released();
        }
    }
}

// ---- Readers with a keypad ----

TEST_F(TokenFaultsTest, PinPadReaderLogsInWithoutPinOnAnotherThread) {
    for (bool discovery : {false, true}) {
        SCOPED_TRACE(discovery ? "discovery" : "signer");
        fake_reset();
        const Issued pair = token_with(KeyType::P256);
        fake_set_token_flags(SLOT, CKF_PROTECTED_AUTHENTICATION_PATH);
        fake_hold_login(1);
        // Should the login run on this thread, the wait below would never end; the watchdog
        // then lets it go, and the test fails instead of hanging.
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        bool watchdog_fired = false;
        std::thread watchdog([&] {
            std::unique_lock lock(mutex);
            if (!finished.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
                watchdog_fired = true;
                fake_hold_login(0);
            }
        });
        RecordingPrompts recorded;
        if (discovery) {
            EXPECT_EQ(discover_certificates(FAKE, "", recorded.prompts()).size(), 1U);
        } else {
            A3Pkcs11Signer signer(FAKE, "", std::nullopt, recorded.prompts());
            EXPECT_EQ(cert_to_der(signer.certificate()), pair.cert_der());
        }
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_all();
        watchdog.join();
        EXPECT_FALSE(watchdog_fired);
        EXPECT_EQ(recorded.reader_messages,
                  std::vector<std::string>{std::string(messages::pin_pad_prompt)});
        EXPECT_TRUE(recorded.login_running_while_waiting);
        EXPECT_EQ(calls_of({"C_Login "}), (std::vector<std::string>{"C_Login user=1 pin=none"}));
        EXPECT_TRUE(recorded.pins_asked.empty());
        expect_all_released();
    }
    // Whether the token has a keypad can be asked before any PIN is.
    fake_reset();
    token_with(KeyType::P256);
    EXPECT_FALSE(token_has_pin_pad(FAKE));
    fake_set_token_flags(SLOT, CKF_PROTECTED_AUTHENTICATION_PATH);
    EXPECT_TRUE(token_has_pin_pad(FAKE));
    EXPECT_EQ(count_calls("C_Login"), 0);
    expect_all_released();
}

// ---- A token pulled out while loaded ----

TEST_F(TokenFaultsTest, RemovalAnswersFailTheSignatureAndTheNextOneLogsInAgain) {
    for (CK_RV rv : {CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT, CKR_SESSION_HANDLE_INVALID,
                     CKR_SESSION_CLOSED}) {
        for (const char* function : {"C_SignInit", "C_Sign"}) {
            SCOPED_TRACE(pkcs11::rv_text(rv) + " from " + function);
            fake_reset();
            token_with(KeyType::Rsa2048);
            RecordingPrompts recorded;
            {
                A3Pkcs11Signer signer(FAKE, PIN, std::nullopt, recorded.prompts());
                fake_set_rv(function, rv);
                EXPECT_EQ(sign_failure(signer), messages::token_removed);
                fake_set_rv(function, CKR_OK);
                const long sessions_before = count_calls("C_OpenSession");
                EXPECT_EQ(signer.sign(Bytes(32, 2)), sha256_digestinfo(Bytes(32, 2)));
                EXPECT_EQ(count_calls("C_OpenSession"), sessions_before + 1);
                ASSERT_EQ(recorded.pins_asked.size(), 1U);
                EXPECT_EQ(recorded.pins_asked[0].first, messages::pin_after_reconnect_reason);
                // From then on the new session serves without asking again.
                EXPECT_NO_THROW(signer.sign(Bytes(32, 3)));
                EXPECT_EQ(recorded.pins_asked.size(), 1U);
                EXPECT_EQ(fake_open_sessions(), 1);
            }
            expect_all_released();
        }
    }
}

TEST_F(TokenFaultsTest, TokenPulledOutAndPutBack) {
    const Issued pair = token_with(KeyType::P256);
    const Bytes raw(64, 0x41);
    RecordingPrompts recorded;
    A3Pkcs11Signer signer(FAKE, PIN, std::nullopt, recorded.prompts());
    fake_set_sign_result(raw.data(), raw.size());
    EXPECT_NO_THROW(signer.sign(Bytes(32, 1)));

    fake_set_token_present(SLOT, 0);
    EXPECT_EQ(sign_failure(signer), messages::token_removed);
    // Still out: the signature fails again, and no PIN is asked for a token that is not there.
    EXPECT_EQ(sign_failure(signer), messages::token_removed);
    EXPECT_TRUE(recorded.pins_asked.empty());

    fake_set_token_present(SLOT, 1);
    // A wrong PIN typed after the token came back: the signature fails with the token's answer,
    // and the next one asks again (the refused PIN is not tried again).
    recorded.pin_answer = "0000";
    EXPECT_EQ(sign_failure(signer), "PIN do token incorreto.");
    recorded.pin_answer.reset();
    EXPECT_EQ(sign_failure(signer), "Assinatura cancelada: o PIN do token não foi informado.");
    EXPECT_EQ(recorded.pins_asked.size(), 2U);
    EXPECT_EQ(calls_of({"C_Login "}).size(), 2U);  // the load's and the wrong one
    recorded.pin_answer = PIN;
    EXPECT_EQ(signer.sign(Bytes(32, 1)), ecdsa_raw_to_der(raw));
    EXPECT_EQ(recorded.pins_asked.size(), 3U);
    signer.close();
    expect_all_released();
}

TEST_F(TokenFaultsTest, AnotherTokenPutInDoesNotSign) {
    token_with(KeyType::Rsa2048);
    RecordingPrompts recorded;
    A3Pkcs11Signer signer(FAKE, PIN, std::nullopt, recorded.prompts());
    fake_set_token_present(SLOT, 0);
    EXPECT_EQ(sign_failure(signer), messages::token_removed);
    const long inits = count_calls("C_SignInit");
    // Another person's token, with another certificate under the same CKA_ID, in another slot.
    const Issued other = valid_cert(KeyType::Rsa2048, "Outra pessoa");
    fake_add_token(SLOT + 1, "Outro", PIN);
    const Bytes der = other.cert_der();
    const Bytes id = {0x01};
    fake_add_object(SLOT + 1, CKO_CERTIFICATE, id.data(), 1, der.data(), der.size());
    const std::uint8_t opaque[] = {1};
    fake_add_object(SLOT + 1, CKO_PRIVATE_KEY, id.data(), 1, opaque, 1);
    EXPECT_EQ(sign_failure(signer), "O token conectado não contém o certificado carregado.");
    EXPECT_EQ(count_calls("C_SignInit"), inits);
    signer.close();
    expect_all_released();
}

// ---- Keys that ask for the PIN at every use ----

TEST_F(TokenFaultsTest, AlwaysAuthenticateKeyLogsInBeforeEachSignature) {
    const Issued pair = valid_cert(KeyType::Rsa2048, "Titular");
    fake_add_token(SLOT, "T", PIN);
    add_object(CKO_CERTIFICATE, {0x01}, pair.cert_der());
    const unsigned long key = add_key({0x01});
    const std::uint8_t yes[] = {CK_TRUE};
    set_attribute(key, CKA_ALWAYS_AUTHENTICATE, yes);

    RecordingPrompts recorded;
    A3Pkcs11Signer signer(FAKE, PIN, std::nullopt, recorded.prompts());
    EXPECT_TRUE(recorded.pins_asked.empty());  // loading asks nothing more
    for (std::uint8_t fill : {1, 2}) {
        EXPECT_EQ(signer.sign(Bytes(32, fill)), sha256_digestinfo(Bytes(32, fill)));
    }
    ASSERT_EQ(recorded.pins_asked.size(), 2U);
    EXPECT_EQ(recorded.pins_asked[0].first, messages::pin_every_signature_reason);
    const auto order = calls_of({"C_SignInit", "C_Login ", "C_Sign "});
    // The load's login, then per signature: init, context-specific login, the signature (its
    // length, then its value).
    ASSERT_EQ(order.size(), 9U);
    EXPECT_TRUE(order[0].starts_with("C_Login user=1"));
    for (std::size_t i : {1U, 5U}) {
        EXPECT_TRUE(order[i].starts_with("C_SignInit"));
        EXPECT_EQ(order[i + 1], "C_Login user=2");
        EXPECT_TRUE(order[i + 2].starts_with("C_Sign "));
        EXPECT_TRUE(order[i + 3].starts_with("C_Sign "));
    }

    // A wrong PIN fails that signature alone; the next one works.
    recorded.pin_answer = "9999";
    EXPECT_EQ(sign_failure(signer), "PIN do token incorreto.");
    recorded.pin_answer = PIN;
    EXPECT_NO_THROW(signer.sign(Bytes(32, 5)));
    // Cancelled: nothing reaches the token.
    recorded.pin_answer.reset();
    const long inits = count_calls("C_SignInit");
    EXPECT_EQ(sign_failure(signer), "Assinatura cancelada: o PIN do token não foi informado.");
    EXPECT_EQ(count_calls("C_SignInit"), inits);
}

// ---- Keys paired by their public part ----

Bytes rsa_modulus_of(const EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)) + 1, 0);  // a leading zero, as some give
    BN_bn2bin(n, out.data() + 1);
    BN_free(n);
    return out;
}

Bytes wrapped_ec_point_of(const EVP_PKEY* key) {
    std::size_t len = 0;
    Bytes point(133);
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                              point.size(), &len),
              1);
    // DER OCTET STRING: tag, short length, the point.
    Bytes out(len + 2);
    out[0] = 0x04;
    out[1] = static_cast<std::uint8_t>(len);
    std::copy_n(point.begin(), len, out.begin() + 2);
    return out;
}

TEST_F(TokenFaultsTest, KeyFoundByItsPublicPartWhenTheIdDisagrees) {
    const Issued mine = own_key_cert(KeyType::Rsa2048, "Titular RSA");
    const Issued stranger = own_key_cert(KeyType::Rsa2048, "Outro");
    const Issued mine_ec = own_key_cert(KeyType::P256, "Titular EC");
    const Issued other_ec = own_key_cert(KeyType::P256, "Outro EC");
    struct Case {
        const char* name;
        bool ec;
        bool same_id_key_differs;  // a key under the certificate's CKA_ID, of another public key
        bool expect_loaded;
    } cases[] = {
        {"rsa: same id, other modulus; right modulus under another id", false, true, true},
        {"rsa: no key under the id; right modulus under another id", false, false, true},
        {"ec: no key under the id; public object with the point", true, false, true},
        {"ec: same id, other point; right point under another id", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        fake_add_token(SLOT, "T", PIN);
        const Issued& cert = c.ec ? mine_ec : mine;
        add_object(CKO_CERTIFICATE, {0x01}, cert.cert_der());
        if (c.same_id_key_differs) {
            const unsigned long wrong = add_key({0x01});
            if (c.ec) {
                set_ulong(wrong, CKA_KEY_TYPE, CKK_EC);
                const unsigned long pub = add_object(CKO_PUBLIC_KEY, {0x01}, {});
                set_attribute(pub, CKA_EC_POINT, wrapped_ec_point_of(other_ec.key.get()));
            } else {
                set_ulong(wrong, CKA_KEY_TYPE, CKK_RSA);
                set_attribute(wrong, CKA_MODULUS, rsa_modulus_of(stranger.key.get()));
            }
        }
        const unsigned long right = add_key({0x7f});
        set_ulong(right, CKA_KEY_TYPE, c.ec ? CKK_EC : CKK_RSA);
        if (c.ec) {
            const unsigned long pub = add_object(CKO_PUBLIC_KEY, {0x7f}, {});
            set_attribute(pub, CKA_EC_POINT, wrapped_ec_point_of(cert.key.get()));
        } else {
            set_attribute(right, CKA_MODULUS, rsa_modulus_of(cert.key.get()));
        }
        {
            A3Pkcs11Signer signer(FAKE, PIN);
            EXPECT_EQ(cert_to_der(signer.certificate()), cert.cert_der());
            if (c.ec) {
                const Bytes raw(64, 0x33);
                fake_set_sign_result(raw.data(), raw.size());
            }
            signer.sign(Bytes(32, 9));
            EXPECT_EQ(calls_of({"C_SignInit"}).back(), (c.ec ? "C_SignInit mechanism=0x1041 key="
                                                             : "C_SignInit mechanism=0x1 key=") +
                                                           std::to_string(right));
        }
        const auto listed = discover_certificates(FAKE, PIN);
        ASSERT_EQ(listed.size(), 1U);
        EXPECT_EQ(listed[0].cert_id_hex, "01");
        expect_all_released();
    }
    // A key whose public part is known to differ, and nothing better: the certificate has no key.
    fake_reset();
    fake_add_token(SLOT, "T", PIN);
    add_object(CKO_CERTIFICATE, {0x01}, mine.cert_der());
    const unsigned long wrong = add_key({0x01});
    set_attribute(wrong, CKA_MODULUS, rsa_modulus_of(stranger.key.get()));
    try {
        A3Pkcs11Signer signer(FAKE, PIN);
        ADD_FAILURE();
    } catch (const CertificateInvalidError& error) {
        EXPECT_EQ(error.user_message(),
                  "Nenhum certificado com chave privada encontrado no token.");
    }
    EXPECT_TRUE(discover_certificates(FAKE, PIN).empty());
    expect_all_released();
}

}  // namespace
}  // namespace quorvel
