// The token signer, discovery, listing and the module layer against the scriptable fake module:
// the error paths, what stays open after each of them, and how several users share one module.

#include "fake/fake_call_log.hpp"
#include "fake/fake_pkcs11.h"
#include "fake/fake_token_fixture.hpp"

#include "core/errors.hpp"
#include "crypto/cades_sign.hpp"
#include "crypto/certificate.hpp"
#include "crypto/signer.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace quorvel {
namespace {

using pkcs11::Pkcs11Error;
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
const std::string NOT_A_MODULE = QUORVEL_NOT_A_MODULE_PATH;
constexpr unsigned long SLOT = 7;
constexpr const char* PIN = "123456";

Bytes digest_of(std::uint8_t fill) {
    return Bytes(32, fill);
}

Issued valid_cert(KeyType type, const std::string& cn) {
    return TestPki::shared().issue(type, CertOptions::with_cn(cn));
}

Issued expired_cert(KeyType type, const std::string& cn, long long days_ago) {
    CertOptions options = CertOptions::with_cn(cn);
    options.not_before_offset = -(days_ago + 30) * 24 * 3600;
    options.not_after_offset = -days_ago * 24 * 3600;
    return TestPki::shared().issue(type, options);
}

std::chrono::sys_seconds not_after_of(const X509* cert) {
    return std::chrono::floor<std::chrono::seconds>(asn1_time_to_utc(X509_get0_notAfter(cert)));
}

// Index (0-based) of the first log line starting with `prefix` after index `from`, or -1.
long find_call(const std::vector<std::string>& lines, std::string_view prefix, long from = -1) {
    for (long i = from + 1; i < static_cast<long>(lines.size()); ++i) {
        if (lines[i].starts_with(prefix)) {
            return i;
        }
    }
    return -1;
}

Bytes der_of(const X509* cert) {
    return cert_to_der(cert);
}

class FakeTokenTest : public test::FakeModuleTest {};

// ---- Text of driver errors ----

TEST(Pkcs11ErrorText, NameAndNumber) {
    struct Case {
        CK_RV rv;
        const char* text;
    } cases[] = {
        {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT (0xa0)"},
        {CKR_OK, "CKR_OK (0x0)"},
        {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID (0xb3)"},
        {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN (0x100)"},
        {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED (0x191)"},
        {CKR_VENDOR_DEFINED + 1, "CKR_VENDOR_DEFINED (0x80000001)"},
        {0x7777, "CKR_UNKNOWN (0x7777)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pkcs11::rv_text(c.rv), c.text);
        const Pkcs11Error error(c.rv, "C_Test");
        EXPECT_STREQ(error.what(), c.text);
        EXPECT_EQ(error.rv(), c.rv);
    }
}

TEST(Pkcs11ErrorText, UserMessage) {
    EXPECT_EQ(pkcs11_user_message(Pkcs11Error(CKR_SESSION_HANDLE_INVALID, "C_OpenSession")),
              "Sessão do token expirada ou em uso. Feche outras aplicações que usem o "
              "certificado e tente carregar novamente.");
    EXPECT_EQ(pkcs11_user_message(Pkcs11Error(CKR_DEVICE_REMOVED, "C_OpenSession")),
              "CKR_DEVICE_REMOVED (0x32)");
}

// ---- Loading the signer ----

TEST_F(FakeTokenTest, LoadsAndSignsRsaOverDigestInfo) {
    const Issued rsa = valid_cert(KeyType::Rsa2048, "Titular RSA");
    fake_add_token(SLOT, "Token RSA", PIN);
    add_pair(SLOT, "0a1b", rsa);

    A3Pkcs11Signer signer(FAKE, PIN);
    EXPECT_EQ(signer.driver_path(), FAKE);
    EXPECT_EQ(der_of(signer.certificate()), rsa.cert_der());
    EXPECT_TRUE(signer.chain().empty());
    EXPECT_NE(fake_init_flags() & CKF_OS_LOCKING_OK, 0UL);

    // The fake answers C_Sign with the data it received: the token must get the DigestInfo.
    const Bytes hash = digest_of(0x5a);
    EXPECT_EQ(signer.sign(hash), sha256_digestinfo(hash));

    const auto lines = call_log();
    EXPECT_NE(find_call(lines, "C_OpenSession slot=7 flags=0x4"), -1);  // CKF_SERIAL_SESSION only
    EXPECT_NE(find_call(lines, "C_Login user=1"), -1);                  // CKU_USER
    EXPECT_NE(find_call(lines, "C_SignInit mechanism=0x1 "), -1);       // CKM_RSA_PKCS
    EXPECT_EQ(fake_logged_in(), 1);
    EXPECT_EQ(fake_open_sessions(), 1);

    signer.close();
    expect_all_released();
}

TEST_F(FakeTokenTest, SignsEcWithRawDigestAndReturnsDer) {
    const Issued ec = valid_cert(KeyType::P256, "Titular EC");
    fake_add_token(SLOT, "Token EC", PIN);
    add_pair(SLOT, "01", ec);
    A3Pkcs11Signer signer(FAKE, PIN);

    // 64 raw bytes r‖s: the signer turns them into the DER SEQUENCE of two INTEGERs.
    Bytes raw(64);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    fake_set_sign_result(raw.data(), raw.size());
    const Bytes hash = digest_of(0x11);
    const Bytes der = signer.sign(hash);
    EXPECT_EQ(der, ecdsa_raw_to_der(raw));
    EXPECT_LE(der.size(), 72U);
    EXPECT_EQ(der[0], 0x30);

    const auto lines = call_log();
    const long init = find_call(lines, "C_SignInit mechanism=0x1041 ");  // CKM_ECDSA
    ASSERT_NE(init, -1);
    // The digest itself goes to the token, not a DigestInfo.
    EXPECT_NE(find_call(lines, "C_Sign data=" + std::string(64, '1'), init), -1);
}

TEST_F(FakeTokenTest, SignFailuresBecomeSignFailedError) {
    const Issued rsa = valid_cert(KeyType::Rsa2048, "RSA");
    const Issued ec = valid_cert(KeyType::P256, "EC");
    const Issued ed = valid_cert(KeyType::Ed25519, "Ed");
    struct Case {
        const char* name;
        const Issued* cert;
        Bytes hash;
        const char* script_function;  // nullptr: no scripted failure
        Bytes sign_result;            // empty: the fake's default
        bool set_result;
        std::string message;
        bool token_called;
    } cases[] = {
        {"rsa digest of 31 bytes",
         &rsa,
         Bytes(31, 1),
         nullptr,
         {},
         false,
         "Falha ao realizar a assinatura digital.",
         false},
        {"ec raw answer of odd length", &ec, digest_of(1), nullptr, Bytes(63, 7), true,
         "Falha ao realizar a assinatura digital.", true},
        {"ec raw answer of zero length", &ec, digest_of(1), nullptr, Bytes{}, true,
         "Falha ao realizar a assinatura digital.", true},
        {"C_Sign refused",
         &rsa,
         digest_of(1),
         "C_Sign",
         {},
         false,
         "Falha ao assinar no token A3.",
         true},
        {"C_SignInit refused",
         &ec,
         digest_of(1),
         "C_SignInit",
         {},
         false,
         "Falha ao assinar no token A3.",
         true},
        {"unsupported key type",
         &ed,
         digest_of(1),
         nullptr,
         {},
         false,
         "Tipo de chave não suportado: ED25519",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        fake_add_token(SLOT, "T", PIN);
        add_pair(SLOT, "01", *c.cert);
        {
            A3Pkcs11Signer signer(FAKE, PIN);
            if (c.set_result) {
                fake_set_sign_result(c.sign_result.data(), c.sign_result.size());
            }
            if (c.script_function != nullptr) {
                fake_set_rv(c.script_function, CKR_DEVICE_ERROR);
            }
            try {
                signer.sign(c.hash);
                ADD_FAILURE() << "sign did not fail";
            } catch (const SignFailedError& error) {
                EXPECT_EQ(error.user_message(), c.message);
                EXPECT_EQ(error.error_code(), "SIGN_FAILED");
            }
            EXPECT_EQ(count_calls("C_SignInit") > 0, c.token_called);
            // The signer stays usable after a failed signature.
            fake_set_rv("C_Sign", CKR_OK);
            fake_set_rv("C_SignInit", CKR_OK);
        }
        expect_all_released();
    }
}

// The fake's answers are no signatures its certificate verifies, as a token answering with a key
// other than the certificate's: the token is asked, and no envelope comes out of it.
TEST_F(FakeTokenTest, AnAnswerTheCertificateDoesNotVerifyMakesNoEnvelope) {
    const Issued rsa = valid_cert(KeyType::Rsa2048, "RSA");
    const Issued ec = valid_cert(KeyType::P256, "EC");
    struct Case {
        const char* name;
        const Issued* cert;
        std::optional<Bytes> sign_result;  // the fake's default (the input echoed) when empty
    };
    const Case cases[] = {
        {"rsa: the DigestInfo echoed", &rsa, std::nullopt},
        {"ec: r and s of the right size that do not verify", &ec, Bytes(64, 0x2a)},
    };
    const Bytes document = {'%', 'P', 'D', 'F'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        fake_add_token(SLOT, "T", PIN);
        add_pair(SLOT, "01", *c.cert);
        {
            const auto signer = std::make_shared<A3Pkcs11Signer>(FAKE, PIN);
            if (c.sign_result) {
                fake_set_sign_result(c.sign_result->data(), c.sign_result->size());
            }
            try {
                sign_bytes_cades_attached(document, signer);
                ADD_FAILURE() << "an envelope was made";
            } catch (const SignFailedError& error) {
                EXPECT_EQ(error.user_message(), "Falha ao assinar no token A3.");
                EXPECT_EQ(error.error_code(), "SIGN_FAILED");
            }
            EXPECT_EQ(count_calls("C_SignInit "), 1);
            signer->close();
        }
        expect_all_released();
    }
}

TEST_F(FakeTokenTest, LoginRefusalsAreTranslatedAndCloseEverything) {
    const Issued rsa = valid_cert(KeyType::Rsa2048, "RSA");
    const std::string session_text =
        "Sessão do token expirada ou em uso. Feche outras aplicações que usem o certificado e "
        "tente carregar novamente.";
    struct Case {
        CK_RV rv;
        std::string code;
        std::string message;
    } cases[] = {
        {CKR_PIN_INCORRECT, "TOKEN_PIN_INCORRECT", "PIN do token incorreto."},
        {CKR_PIN_INVALID, "TOKEN_PIN_INCORRECT", "PIN do token incorreto."},
        {CKR_PIN_LEN_RANGE, "TOKEN_PIN_INCORRECT",
         "O PIN informado não tem o número de dígitos que o token aceita."},
        {CKR_PIN_LOCKED, "TOKEN_LOCKED", TokenLockedError().user_message()},
        {CKR_USER_PIN_NOT_INITIALIZED, "TOKEN_LOCKED",
         "O PIN do token ainda não foi definido. Defina-o no gerenciador do fabricante."},
        {CKR_DEVICE_ERROR, "CERTIFICATE_INVALID", "CKR_DEVICE_ERROR (0x30)"},
        {CKR_SESSION_HANDLE_INVALID, "CERTIFICATE_INVALID", session_text},
    };
    enum class Operation { signer, discovery };
    for (Operation op : {Operation::signer, Operation::discovery}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(pkcs11::rv_text(c.rv) +
                         (op == Operation::signer ? " signer" : " discovery"));
            fake_reset();
            fake_add_token(SLOT, "T", PIN);
            add_pair(SLOT, "01", rsa);
            fake_set_rv("C_Login", c.rv);
            try {
                if (op == Operation::signer) {
                    A3Pkcs11Signer signer(FAKE, PIN);
                } else {
                    discover_certificates(FAKE, PIN);
                }
                ADD_FAILURE() << "no error";
            } catch (const SignerError& error) {
                EXPECT_EQ(error.error_code(), c.code);
                EXPECT_EQ(error.user_message(), c.message);
            }
            // Exactly one login attempt, then logout and close of the session.
            const auto lines = call_log();
            EXPECT_EQ(count_calls("C_Login"), 1);
            const long login = find_call(lines, "C_Login");
            const long logout = find_call(lines, "C_Logout", login);
            const long close = find_call(lines, "C_CloseSession", login);
            EXPECT_NE(logout, -1);
            EXPECT_GT(close, logout);
            EXPECT_EQ(count_calls("C_FindObjectsInit"), 0);
            expect_all_released();
        }
    }
}

TEST_F(FakeTokenTest, WrongPinAgainstTheTokenAndPinAsUtf8) {
    const Issued rsa = valid_cert(KeyType::Rsa2048, "RSA");
    fake_add_token(SLOT, "T", "çã1é");
    add_pair(SLOT, "01", rsa);
    EXPECT_THROW(A3Pkcs11Signer(FAKE, "cã1é"), TokenPinIncorrectError);
    expect_all_released();
    // The PIN reaches the driver as its UTF-8 bytes.
    A3Pkcs11Signer signer(FAKE, "çã1é");
    EXPECT_NE(signer.certificate(), nullptr);
}

TEST_F(FakeTokenTest, AlreadyLoggedInIsAcceptedBySignerAndRefusedByDiscovery) {
    const Issued rsa = valid_cert(KeyType::Rsa2048, "RSA");
    fake_add_token(SLOT, "T", PIN);
    add_pair(SLOT, "01", rsa);
    // Another component of the process, outside this layer, initialised the driver and logged
    // in: the token then answers CKR_USER_ALREADY_LOGGED_IN to our login.
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE other = 0;
    ASSERT_EQ(list->C_OpenSession(SLOT, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    auto outside_login = [&] {
        std::string pin = PIN;
        return list->C_Login(other, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()),
                             pin.size());
    };
    ASSERT_EQ(outside_login(), CKR_OK);
    {
        A3Pkcs11Signer signer(FAKE, "wrong PIN, not asked for");
        EXPECT_EQ(der_of(signer.certificate()), rsa.cert_der());
        EXPECT_EQ(signer.sign(digest_of(3)), sha256_digestinfo(digest_of(3)));
    }
    // The signer's close logged the token out, as closing always does.
    EXPECT_EQ(fake_logged_in(), 0);
    ASSERT_EQ(outside_login(), CKR_OK);
    try {
        discover_certificates(FAKE, PIN);
        ADD_FAILURE() << "discovery accepted an existing login";
    } catch (const CertificateInvalidError& error) {
        EXPECT_EQ(error.user_message(), "CKR_USER_ALREADY_LOGGED_IN (0x100)");
    }
    EXPECT_EQ(count_calls("C_FindObjectsInit"), 2);  // only the signer's two searches
    EXPECT_EQ(pkcs11::loaded_module_count(), 0U);
    EXPECT_EQ(fake_finalize_calls(), 0);  // the outside owner finalises
    EXPECT_EQ(list->C_CloseSession(other), CKR_OK);
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
    expect_all_released();
}

TEST_F(FakeTokenTest, FailuresBeforeLoginAndDuringSearch) {
    const Issued rsa = valid_cert(KeyType::Rsa2048, "RSA");
    const std::string session_text =
        "Sessão do token expirada ou em uso. Feche outras aplicações que usem o certificado e "
        "tente carregar novamente.";
    struct Case {
        const char* name;
        bool add_token;
        const char* function;
        CK_RV rv;
        std::string code;  // empty: an untranslated driver error
        std::string message;
    } cases[] = {
        {"no token", false, nullptr, CKR_OK, "TOKEN_NOT_FOUND",
         TokenNotFoundError().user_message()},
        {"slot list fails", true, "C_GetSlotList", CKR_DEVICE_ERROR, "", "CKR_DEVICE_ERROR (0x30)"},
        {"open session, handle invalid", true, "C_OpenSession", CKR_SESSION_HANDLE_INVALID,
         "CERTIFICATE_INVALID", session_text},
        {"open session, other", true, "C_OpenSession", CKR_TOKEN_NOT_PRESENT, "CERTIFICATE_INVALID",
         "CKR_TOKEN_NOT_PRESENT (0xe0)"},
        {"certificate search fails", true, "C_FindObjectsInit", CKR_SESSION_HANDLE_INVALID,
         "CERTIFICATE_INVALID", session_text},
        {"attribute read fails", true, "C_GetAttributeValue", CKR_DEVICE_ERROR, "",
         "CKR_DEVICE_ERROR (0x30)"},
    };
    for (bool discovery : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (discovery ? " (discovery)" : " (signer)"));
            fake_reset();
            if (c.add_token) {
                fake_add_token(SLOT, "T", PIN);
                add_pair(SLOT, "01", rsa);
            }
            if (c.function != nullptr) {
                fake_set_rv(c.function, c.rv);
            }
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
            } catch (const Pkcs11Error& error) {
                EXPECT_TRUE(c.code.empty()) << "untranslated " << error.what();
                EXPECT_EQ(error.what(), c.message);
            }
            expect_all_released();
        }
    }
}

TEST_F(FakeTokenTest, DriverThatCannotBeLoaded) {
    test::TempDir dir;
    const std::string text_file = (dir / "driver.so").string();
    std::ofstream(text_file) << "not a shared library";
    struct Case {
        const char* name;
        std::string path;
        const char* function;  // scripted failure of the fake, or nullptr
    } cases[] = {
        {"missing file", (dir / "missing.so").string(), nullptr},
        {"not a shared library", text_file, nullptr},
        {"no C_GetFunctionList", NOT_A_MODULE, nullptr},
        {"C_GetFunctionList fails", FAKE, "C_GetFunctionList"},
        {"C_Initialize refused", FAKE, "C_Initialize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        fake_add_token(SLOT, "T", PIN);
        if (c.function != nullptr) {
            fake_set_rv(c.function, CKR_GENERAL_ERROR);
        }
        const std::string expected = "Falha ao carregar o driver: " + c.path;
        try {
            A3Pkcs11Signer signer(c.path, PIN);
            ADD_FAILURE();
        } catch (const Pkcs11DriverNotFoundError& error) {
            EXPECT_EQ(error.user_message(), expected);
        }
        try {
            discover_certificates(c.path, PIN);
            ADD_FAILURE();
        } catch (const Pkcs11DriverNotFoundError& error) {
            EXPECT_EQ(error.user_message(), expected);
        }
        try {
            list_tokens(c.path);
            ADD_FAILURE();
        } catch (const Pkcs11DriverNotFoundError& error) {
            EXPECT_EQ(error.user_message(), expected);
        }
        expect_all_released();
    }
}

// The signer without a chosen certificate takes the first token; discovery reads every token.
TEST_F(FakeTokenTest, SignerWithoutChoiceUsesTheFirstSlotDiscoveryEverySlot) {
    const Issued first = valid_cert(KeyType::Rsa2048, "Primeiro");
    const Issued second = valid_cert(KeyType::Rsa2048, "Segundo");
    fake_add_token(9, "A", PIN);
    fake_add_token(3, "B", PIN);
    add_pair(9, "01", first);
    add_pair(3, "02", second);
    A3Pkcs11Signer signer(FAKE, PIN);
    EXPECT_EQ(der_of(signer.certificate()), first.cert_der());
    EXPECT_EQ(count_calls("C_OpenSession slot=9"), 1);
    EXPECT_EQ(count_calls("C_OpenSession slot=3"), 0);
    signer.close();
    const auto found = discover_certificates(FAKE, PIN);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].subject_cn, "Primeiro");
    EXPECT_EQ(found[0].slot, 9UL);
    EXPECT_EQ(found[0].token_label, "A");
    EXPECT_EQ(found[1].subject_cn, "Segundo");
    EXPECT_EQ(found[1].slot, 3UL);
    EXPECT_EQ(found[1].token_label, "B");
}

// ---- Choosing the certificate ----

TEST_F(FakeTokenTest, FirstValidCertificateWithKeyWins) {
    const Issued expired = expired_cert(KeyType::Rsa2048, "Vencido", 10);
    const Issued valid_a = valid_cert(KeyType::Rsa2048, "Valido A");
    const Issued valid_b = valid_cert(KeyType::Rsa2048, "Valido B");
    fake_add_token(SLOT, "T", PIN);
    add_pair(SLOT, "01", expired);
    add_cert(SLOT, "02", valid_a.cert_der());
    const unsigned long key_a = add_key(SLOT, "02");
    add_pair(SLOT, "03", valid_b);

    A3Pkcs11Signer signer(FAKE, PIN);
    EXPECT_EQ(der_of(signer.certificate()), valid_a.cert_der());
    signer.sign(digest_of(1));
    EXPECT_EQ(count_calls("C_SignInit mechanism=0x1 key=" + std::to_string(key_a)), 1);
}

TEST_F(FakeTokenTest, CertificateWithoutKeyIsNeverChosen) {
    const Issued keyless = valid_cert(KeyType::Rsa2048, "Sem chave");
    const Issued expired = expired_cert(KeyType::Rsa2048, "Vencido", 3);
    const Issued valid = valid_cert(KeyType::P256, "Com chave");
    struct Case {
        const char* name;
        bool add_expired;
        bool add_valid;
        std::optional<std::string> filter;
        std::string expected;  // subject or error text
    } cases[] = {
        {"only the keyless one", false, false, std::nullopt,
         "Nenhum certificado com chave privada encontrado no token."},
        {"filter on the keyless one", false, true, std::string("aa"),
         "Certificado selecionado não encontrado no token."},
        {"keyless before a valid pair", false, true, std::nullopt, "Com chave"},
        {"keyless before an expired pair", true, false, std::nullopt, "expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        fake_add_token(SLOT, "T", PIN);
        add_cert(SLOT, "aa", keyless.cert_der());
        add_key(SLOT, "ab");  // a key whose CKA_ID matches nothing
        if (c.add_expired) add_pair(SLOT, "bb", expired);
        if (c.add_valid) add_pair(SLOT, "cc", valid);
        try {
            A3Pkcs11Signer signer(FAKE, PIN, c.filter);
            EXPECT_EQ(describe_certificate(signer.certificate()).subject_cn, c.expected);
        } catch (const CertificateExpiredError& error) {
            EXPECT_EQ(c.expected, "expired");
            EXPECT_EQ(error.expired_at(), not_after_of(expired.cert.get()));
        } catch (const CertificateInvalidError& error) {
            EXPECT_EQ(error.user_message(), c.expected);
        }
        expect_all_released();
    }
}

TEST_F(FakeTokenTest, OnlyExpiredCertificatesFailWithTheFirstExpiry) {
    const Issued older = expired_cert(KeyType::Rsa2048, "Primeiro vencido", 40);
    const Issued newer = expired_cert(KeyType::Rsa2048, "Segundo vencido", 2);
    fake_add_token(SLOT, "T", PIN);
    add_pair(SLOT, "01", older);
    add_pair(SLOT, "02", newer);
    try {
        A3Pkcs11Signer signer(FAKE, PIN);
        ADD_FAILURE();
    } catch (const CertificateExpiredError& error) {
        EXPECT_EQ(error.expired_at(), not_after_of(older.cert.get()));
        EXPECT_EQ(error.error_code(), "CERTIFICATE_EXPIRED");
    }
    expect_all_released();
}

TEST_F(FakeTokenTest, CertificateThatExpiredEarlierInTheCurrentSecondIsRefused) {
    using namespace std::chrono;
    // notAfter is a whole second T; a check that cut the clock to whole seconds would still take
    // the certificate at T + 0.2 s. A load that ends after T + 1 s shows nothing either way, so
    // it is tried again on a fresh certificate.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const sys_seconds end = ceil<seconds>(system_clock::now()) + 1s;
        CertOptions options = CertOptions::with_cn("Vence neste segundo");
        options.not_after_at = end;
        const Issued pair = TestPki::shared().issue(KeyType::P256, options);
        fake_reset();
        fake_add_token(SLOT, "T", PIN);
        add_pair(SLOT, "01", pair);

        std::this_thread::sleep_until(end + 200ms);
        std::optional<sys_seconds> refused_with;
        try {
            A3Pkcs11Signer signer(FAKE, PIN);
        } catch (const CertificateExpiredError& error) {
            refused_with = error.expired_at();
        }
        if (floor<seconds>(system_clock::now()) != end) {
            continue;
        }
        ASSERT_TRUE(refused_with.has_value()) << "loaded within the second after its notAfter";
        EXPECT_EQ(*refused_with, end);
        expect_all_released();
        return;
    }
    FAIL() << "no attempt finished loading within the second its certificate expired in";
}

TEST_F(FakeTokenTest, NotYetValidCertificateIsAccepted) {
    CertOptions options = CertOptions::with_cn("Futuro");
    options.not_before_offset = 10 * 24 * 3600;
    options.not_after_offset = 400 * 24 * 3600;
    const Issued future = TestPki::shared().issue(KeyType::P256, options);
    fake_add_token(SLOT, "T", PIN);
    add_pair(SLOT, "01", future);
    A3Pkcs11Signer signer(FAKE, PIN);
    EXPECT_EQ(der_of(signer.certificate()), future.cert_der());
}

TEST_F(FakeTokenTest, UnreadableCertificateValues) {
    const Issued valid = valid_cert(KeyType::Rsa2048, "Legivel");
    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
    // Alone, the unreadable value is the fallback and loading fails on it.
    fake_add_token(SLOT, "T", PIN);
    add_cert(SLOT, "01", garbage);
    add_key(SLOT, "01");
    try {
        A3Pkcs11Signer signer(FAKE, PIN);
        ADD_FAILURE();
    } catch (const CertificateInvalidError& error) {
        EXPECT_EQ(error.user_message(), "Certificado do token é inválido.");
    }
    expect_all_released();
    // Followed by a valid pair, the valid one is taken.
    add_pair(SLOT, "02", valid);
    A3Pkcs11Signer signer(FAKE, PIN);
    EXPECT_EQ(der_of(signer.certificate()), valid.cert_der());
}

TEST_F(FakeTokenTest, CertificateIdFilter) {
    const Issued first = valid_cert(KeyType::Rsa2048, "Primeiro");
    const Issued wanted = valid_cert(KeyType::P256, "Escolhido");
    fake_add_token(SLOT, "T", PIN);
    add_pair(SLOT, "0102", first);
    add_pair(SLOT, "0a1b", wanted);
    struct Case {
        std::optional<std::string> filter;
        std::string subject;
    } cases[] = {
        {std::string("0A1B"), "Escolhido"}, {std::string("0a1b"), "Escolhido"},
        {std::string(""), "Primeiro"},      {std::nullopt, "Primeiro"},
        {std::string("0102"), "Primeiro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter.value_or("<none>"));
        A3Pkcs11Signer signer(FAKE, PIN, c.filter);
        EXPECT_EQ(describe_certificate(signer.certificate()).subject_cn, c.subject);
    }
    // A prefix of an identifier is not that identifier.
    EXPECT_THROW(A3Pkcs11Signer(FAKE, PIN, std::string("0a")), CertificateInvalidError);
    // Text that is not hexadecimal is an unexpected failure; nothing stays open.
    for (const char* bad : {"zz", "0a1", "0a 1b"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(A3Pkcs11Signer(FAKE, PIN, std::string(bad)), InvalidValueError);
        expect_all_released();
    }
}

TEST_F(FakeTokenTest, TokenWithoutCertificates) {
    fake_add_token(SLOT, "T", PIN);
    add_key(SLOT, "01");
    try {
        A3Pkcs11Signer signer(FAKE, PIN);
        ADD_FAILURE();
    } catch (const CertificateInvalidError& error) {
        EXPECT_EQ(error.user_message(), "Nenhum certificado encontrado no token.");
    }
    expect_all_released();
    EXPECT_TRUE(discover_certificates(FAKE, PIN).empty());
    expect_all_released();
}

TEST_F(FakeTokenTest, CertificateWithoutId) {
    const Issued cert = valid_cert(KeyType::P256, "Sem ID");
    fake_add_token(SLOT, "T", PIN);
    const Bytes der = cert.cert_der();
    fake_add_object(SLOT, CKO_CERTIFICATE, nullptr, -1, der.data(), der.size());
    const std::uint8_t opaque[] = {1};
    fake_add_object(SLOT, CKO_PRIVATE_KEY, nullptr, 0, opaque, 1);  // empty CKA_ID
    A3Pkcs11Signer signer(FAKE, PIN);
    EXPECT_EQ(der_of(signer.certificate()), der);
    signer.close();
    const auto found = discover_certificates(FAKE, PIN);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].cert_id_hex, "");
}

// ---- Discovery and listing ----

TEST_F(FakeTokenTest, DiscoveryListsCertificatesWithKeys) {
    const Issued with_key = valid_cert(KeyType::Rsa2048, "Maria da Silva:12345678900");
    const Issued keyless = valid_cert(KeyType::Rsa2048, "Sem chave");
    CertOptions old = CertOptions::with_cn("Vencido");
    old.not_before_at = std::chrono::sys_days{std::chrono::year{2022} / 1 / 1};
    old.not_after_at =
        std::chrono::sys_days{std::chrono::year{2023} / 5 / 1} + std::chrono::hours{12};
    const Issued expired = TestPki::shared().issue(KeyType::P256, old);
    fake_add_token(SLOT, "T", PIN);
    add_pair(SLOT, "0a1b", with_key);
    add_cert(SLOT, "0c", keyless.cert_der());
    add_pair(SLOT, "ff00", expired);
    const Bytes garbage = {0x01, 0x02};
    add_cert(SLOT, "dd", garbage);
    add_key(SLOT, "dd");
    add_pair(SLOT, "0a1b", with_key);  // the same content twice is listed twice

    const std::vector<TokenCertificate> found = discover_certificates(FAKE, PIN);
    const std::string valid_to = describe_certificate(with_key.cert.get()).valid_to.substr(0, 10);
    const std::vector<TokenCertificate> expected = {
        {"0a1b", "Maria da Silva:12345678900", valid_to, false},
        {"ff00", "Vencido", "2023-05-01", true},
        {"0a1b", "Maria da Silva:12345678900", valid_to, false},
    };
    EXPECT_EQ(found, expected);
    EXPECT_EQ(count_calls("C_Login"), 1);
    expect_all_released();
}

TEST_F(FakeTokenTest, ListTokensLabelsAndUnreadableInfo) {
    fake_add_token(4, "Token Um", PIN);
    fake_add_token(11, "Token Dois", PIN);
    EXPECT_EQ(list_tokens(FAKE), (std::vector<std::string>{"Token Um", "Token Dois"}));
    EXPECT_EQ(count_calls("C_OpenSession"), 0);
    expect_all_released();

    // Fail the second C_GetTokenInfo of the next run.
    const auto lines = call_log();
    const long second = find_call(lines, "C_GetTokenInfo", find_call(lines, "C_GetTokenInfo"));
    ASSERT_NE(second, -1);
    fake_fail_call(fake_call_count() + second + 1, CKR_DEVICE_ERROR);
    EXPECT_EQ(list_tokens(FAKE), (std::vector<std::string>{"Token Um", "slot 11"}));
    expect_all_released();

    fake_reset();
    EXPECT_TRUE(list_tokens(FAKE).empty());
    fake_set_rv("C_GetSlotList", CKR_DEVICE_ERROR);
    EXPECT_THROW(list_tokens(FAKE), Pkcs11Error);
    expect_all_released();
}

// ---- Closing ----

TEST_F(FakeTokenTest, CloseIsIdempotentAndEndsSigning) {
    const Issued cert = valid_cert(KeyType::P256, "Titular");
    fake_add_token(SLOT, "T", PIN);
    add_pair(SLOT, "01", cert);
    A3Pkcs11Signer signer(FAKE, PIN);
    signer.close();
    expect_all_released();
    EXPECT_EQ(count_calls("C_Logout"), 1);
    EXPECT_EQ(count_calls("C_Finalize"), 1);
    signer.close();
    EXPECT_EQ(count_calls("C_Finalize"), 1);
    EXPECT_EQ(der_of(signer.certificate()), cert.cert_der());
    try {
        signer.sign(digest_of(1));
        ADD_FAILURE();
    } catch (const SignFailedError& error) {
        EXPECT_EQ(error.user_message(), "Token não está pronto para assinar.");
    }
}

TEST_F(FakeTokenTest, CloseWaitsForSignatureInProgress) {
    const Issued cert = valid_cert(KeyType::Rsa2048, "Titular");
    fake_add_token(SLOT, "T", PIN);
    add_pair(SLOT, "01", cert);
    A3Pkcs11Signer signer(FAKE, PIN);
    fake_hold_sign(1);
    Bytes signature;
    std::string sign_failure;
    std::thread signing([&] {
        try {
            signature = signer.sign(digest_of(9));
        } catch (const std::exception& error) {
            sign_failure = error.what();
        }
    });
    fake_wait_sign_entered();
    std::thread closing([&] { signer.close(); });
    // Leave the closing thread time to run into the driver if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(count_calls("C_Logout"), 0);
    fake_hold_sign(0);
    signing.join();
    closing.join();
    EXPECT_EQ(sign_failure, "");
    EXPECT_EQ(signature, sha256_digestinfo(digest_of(9)));
    const auto lines = call_log();
    const long end = find_call(lines, "C_Sign.end");
    ASSERT_NE(end, -1);
    EXPECT_GT(find_call(lines, "C_Logout"), end);
    EXPECT_GT(find_call(lines, "C_Finalize"), end);
    expect_all_released();
}

// ---- One module, several users ----

TEST_F(FakeTokenTest, UsersShareOneInitialisation) {
    const Issued cert = valid_cert(KeyType::Rsa2048, "Titular");
    fake_add_token(SLOT, "Token", PIN);
    add_pair(SLOT, "01", cert);
    auto first = std::make_unique<A3Pkcs11Signer>(FAKE, PIN);

    // Listing and discovery while the signer is open: they share the module and the token's
    // login, and leave both to the signer.
    EXPECT_EQ(list_tokens(FAKE), std::vector<std::string>{"Token"});
    const auto found = discover_certificates(FAKE, "not checked while the token is logged in");
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(fake_initialize_calls(), 1);
    EXPECT_EQ(fake_finalize_calls(), 0);
    EXPECT_EQ(count_calls("C_Logout"), 0);
    EXPECT_EQ(fake_logged_in(), 1);
    EXPECT_EQ(first->sign(digest_of(2)), sha256_digestinfo(digest_of(2)));

    // A second signer on the same token: closing the first leaves the second logged in.
    auto second = std::make_unique<A3Pkcs11Signer>(FAKE, PIN);
    first->close();
    EXPECT_EQ(count_calls("C_Logout"), 0);
    EXPECT_EQ(fake_initialized(), 1);
    EXPECT_EQ(second->sign(digest_of(4)), sha256_digestinfo(digest_of(4)));
    second->close();
    EXPECT_EQ(count_calls("C_Logout"), 1);
    EXPECT_EQ(fake_initialize_calls(), 1);
    EXPECT_EQ(fake_finalize_calls(), 1);
    expect_all_released();
}

TEST_F(FakeTokenTest, ModuleInitialisedByAnotherOwnerIsNotFinalised) {
    fake_add_token(SLOT, "Token", PIN);
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);

    EXPECT_EQ(list_tokens(FAKE), std::vector<std::string>{"Token"});
    EXPECT_EQ(pkcs11::loaded_module_count(), 0U);
    EXPECT_EQ(fake_initialized(), 1);
    EXPECT_EQ(fake_finalize_calls(), 0);
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
}

// ---- Every call of a load failing in turn ----

TEST_F(FakeTokenTest, EachFailingCallOfALoadLeavesNothingBehind) {
    const Issued expired = expired_cert(KeyType::Rsa2048, "Vencido", 5);
    const Issued valid = valid_cert(KeyType::P256, "Valido");
    auto set_up = [&] {
        fake_reset();
        fake_add_token(SLOT, "T", PIN);
        add_pair(SLOT, "01", expired);
        add_cert(SLOT, "02", valid.cert_der());
        add_pair(SLOT, "03", valid);
    };
    auto run = [&](bool discovery) {
        if (discovery) {
            EXPECT_EQ(discover_certificates(FAKE, PIN).size(), 2U);
        } else {
            A3Pkcs11Signer signer(FAKE, PIN);
            EXPECT_EQ(describe_certificate(signer.certificate()).subject_cn, "Valido");
        }
    };
    for (bool discovery : {false, true}) {
        // A clean run tells how many driver calls the load makes before its closing starts.
        set_up();
        long load_calls = 0;
        if (discovery) {
            run(true);
            load_calls = find_call(call_log(), "C_Logout");
        } else {
            A3Pkcs11Signer signer(FAKE, PIN);
            load_calls = fake_call_count();
        }
        ASSERT_GT(load_calls, 10);
        for (long n = 1; n <= load_calls; ++n) {
            SCOPED_TRACE((discovery ? "discovery, failing call " : "signer, failing call ") +
                         std::to_string(n));
            set_up();
            fake_fail_call(n, CKR_DEVICE_ERROR);
            bool failed = false;
            try {
                run(discovery);
            } catch (const SignerError&) {
                failed = true;
            } catch (const Pkcs11Error&) {
                failed = true;
            }
            EXPECT_TRUE(failed);
            expect_all_released();
        }
    }
    // Failures while closing are ignored and the other closing steps still run.
    for (const char* function : {"C_Logout", "C_CloseSession", "C_Finalize"}) {
        SCOPED_TRACE(function);
        set_up();
        fake_set_rv(function, CKR_DEVICE_ERROR);
        EXPECT_EQ(discover_certificates(FAKE, PIN).size(), 2U);
        EXPECT_EQ(count_calls("C_Logout"), 1);
        EXPECT_EQ(count_calls("C_CloseSession"), 1);
        EXPECT_EQ(count_calls("C_Finalize"), 1);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0U);
    }
    fake_reset();
}

}  // namespace
}  // namespace quorvel
