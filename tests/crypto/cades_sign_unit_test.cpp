// Failure paths of the attached-signing operation: the order of its checks and how the
// signer's failures reach the caller. Successful signatures are in the integration tests, where
// every envelope is verified.
#include "crypto/cades_sign.hpp"

#include "core/errors.hpp"
#include "crypto_test_helpers.hpp"

#include <gtest/gtest.h>

#include <typeinfo>

namespace quorvel::test {
namespace {

const Bytes DOCUMENT = {'%', 'P', 'D', 'F'};

std::shared_ptr<TestSigner> memory_signer(KeyType type = KeyType::P256) {
    return std::make_shared<TestSigner>(TestPki::shared().issue(type), TestPki::shared().chain());
}

TEST(AttachedSigningChecks, NoSignerComesBeforeAnEmptyDocument) {
    const Bytes empty;
    const auto no_certificate = std::make_shared<TestSigner>();
    EXPECT_THROW(sign_bytes_cades_attached(empty, nullptr), CertificateNotConfiguredError);
    EXPECT_THROW(sign_bytes_cades_attached(DOCUMENT, nullptr), CertificateNotConfiguredError);
    EXPECT_THROW(sign_bytes_cades_attached(empty, no_certificate), CertificateNotConfiguredError);
    EXPECT_THROW(sign_bytes_cades_attached(DOCUMENT, no_certificate),
                 CertificateNotConfiguredError);
    EXPECT_EQ(no_certificate->sign_calls, 0);

    const auto signer = memory_signer();
    EXPECT_THROW(sign_bytes_cades_attached(empty, signer), InvalidDocumentError);
    EXPECT_TRUE(signer->digests.empty());
}

// Throws `error` from the signer and returns what reached the caller, checking it is the very
// object the signer threw (not a copy, not a translation).
template <typename Error>
void expect_passed_through_unchanged(const Error& error) {
    const auto signer = memory_signer();
    signer->failure = std::make_exception_ptr(error);
    const void* thrown = nullptr;
    try {
        std::rethrow_exception(signer->failure);
    } catch (const std::exception& original) {
        thrown = &original;
    }
    try {
        sign_bytes_cades_attached(DOCUMENT, signer);
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& reached) {
        EXPECT_EQ(&reached, thrown);
        EXPECT_EQ(typeid(reached), typeid(Error));
        EXPECT_STREQ(reached.what(), error.what());
    }
    EXPECT_EQ(signer->digests.size(), 1u);
}

TEST(AttachedSigningFailures, SignerErrorsReachTheCallerAsTheSameObject) {
    expect_passed_through_unchanged(CertificateInvalidError("Arquivo não encontrado: /x.pfx"));
    expect_passed_through_unchanged(SignFailedError("Falha no token"));
    expect_passed_through_unchanged(CertificateNotConfiguredError());
    expect_passed_through_unchanged(TokenPinIncorrectError());
    expect_passed_through_unchanged(std::runtime_error("plain failure"));
}

TEST(AttachedSigningFailures, InvalidValuesBecomeSignFailedWithTheSameText) {
    struct Case {
        std::string message;
        std::string expected;
    };
    for (const Case& c : {Case{"Assinatura ECDSA bruta com tamanho inválido: 3.",
                               "Assinatura ECDSA bruta com tamanho inválido: 3."},
                          Case{"", "Falha ao realizar a assinatura digital."}}) {
        const auto signer = memory_signer();
        signer->failure = std::make_exception_ptr(InvalidValueError(c.message));
        try {
            sign_bytes_cades_attached(DOCUMENT, signer);
            ADD_FAILURE() << "no failure";
        } catch (const SignFailedError& error) {
            EXPECT_EQ(error.user_message(), c.expected);
            EXPECT_EQ(error.error_code(), "SIGN_FAILED");
        }
    }
}

}  // namespace
}  // namespace quorvel::test
