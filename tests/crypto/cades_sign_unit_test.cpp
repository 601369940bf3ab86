// Failure paths of the attached-signing operation: the order of its checks, how the signer's
// failures reach the caller, and the check of every signature against the certificate before an
// envelope leaves. Successful signatures are in the integration tests, where every envelope is
// verified.
#include "crypto/cades_sign.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "crypto_test_helpers.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>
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

// A signer whose answer a test writes from the digest it is given, under a certificate of the
// test's choice, and which may name its own message for a signature that does not verify.
class AnsweringSigner final : public Signer {
public:
    AnsweringSigner(X509Ptr certificate, std::function<Bytes(ByteView)> answer,
                    std::optional<std::string> mismatch_message)
        : certificate_(std::move(certificate)),
          answer_(std::move(answer)),
          mismatch_message_(std::move(mismatch_message)) {}

    X509* certificate() const override { return certificate_.get(); }
    const std::vector<X509Ptr>& chain() const override { return chain_; }
    Bytes sign(ByteView data_hash) override {
        ++sign_calls;
        return answer_(data_hash);
    }
    std::string signature_mismatch_message() const override {
        return mismatch_message_ ? *mismatch_message_ : Signer::signature_mismatch_message();
    }

    int sign_calls = 0;

private:
    X509Ptr certificate_;
    std::vector<X509Ptr> chain_;
    std::function<Bytes(ByteView)> answer_;
    std::optional<std::string> mismatch_message_;
};

Bytes flipped(Bytes bytes, std::size_t at) {
    bytes.at(at) ^= 0x01;
    return bytes;
}

TEST(SignatureCheck, OnlyTheCertificateKeysSignatureOfThatDigestVerifies) {
    const TestPki& pki = TestPki::shared();
    const Bytes digest(32, 0x42);
    const Bytes other_digest(32, 0x43);
    for (KeyType type : {KeyType::Rsa2048, KeyType::P256, KeyType::P384}) {
        SCOPED_TRACE(key_type_label(type));
        const Issued holder = pki.issue(type);
        const EvpPkeyPtr stranger = generate_key(type);
        const Bytes good = reference_sign(holder.key.get(), digest);
        struct Case {
            const char* label;
            const X509* certificate;
            Bytes digest;
            Bytes signature;
            bool verifies;
        };
        const Case cases[] = {
            {"the holder's signature", holder.cert.get(), digest, good, true},
            {"another key's signature", holder.cert.get(), digest,
             reference_sign(stranger.get(), digest), false},
            {"a byte flipped at the start", holder.cert.get(), digest, flipped(good, 6), false},
            {"a byte flipped at the end", holder.cert.get(), digest, flipped(good, good.size() - 1),
             false},
            {"the signature of another digest", holder.cert.get(), other_digest, good, false},
            {"a digest cut short", holder.cert.get(), Bytes(digest.begin(), digest.end() - 1), good,
             false},
            {"the DigestInfo a token was given, echoed", holder.cert.get(), digest,
             sha256_digestinfo(digest), false},
            {"no signature", holder.cert.get(), digest, Bytes{}, false},
            {"no certificate", nullptr, digest, good, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            EXPECT_EQ(signature_verifies(c.certificate, c.digest, c.signature), c.verifies);
            // A refused signature leaves nothing for a later failure to be blamed on.
            EXPECT_EQ(ERR_peek_error(), 0UL);
        }
    }
    const Issued ed25519 = pki.issue(KeyType::Ed25519);
    EXPECT_FALSE(signature_verifies(ed25519.cert.get(), digest, Bytes(64, 0x01)));
}

// Whatever a signer answers, an envelope leaves only with a signature that the certificate it
// names verifies; otherwise the signer's own message for it, after one signature asked, and a
// warning in the log.
TEST(AttachedSigningFailures, ASignatureTheCertificateDoesNotVerifyLeavesNoEnvelope) {
    const TestPki& pki = TestPki::shared();
    const auto previous_level = logging::current_level();
    logging::set_level(spdlog::level::info);
    LogCapture capture;
    const Issued ec_holder = pki.issue(KeyType::P256);
    const Issued rsa_holder = pki.issue(KeyType::Rsa2048);
    const EvpPkeyPtr stranger = generate_key(KeyType::P256);
    const std::string file_changed =
        "O arquivo do certificado foi alterado desde que foi carregado. Carregue o certificado "
        "novamente.";
    struct Case {
        const char* label;
        const Issued* holder;
        std::function<Bytes(ByteView)> answer;
        std::optional<std::string> mismatch_message;
        std::string expected;  // empty: the envelope is made
    };
    const Case cases[] = {
        {"another key's signature", &ec_holder,
         [&](ByteView d) { return reference_sign(stranger.get(), d); }, std::nullopt,
         "Falha ao realizar a assinatura digital."},
        {"another key's signature, the signer's own message", &ec_holder,
         [&](ByteView d) { return reference_sign(stranger.get(), d); }, file_changed, file_changed},
        {"the holder's RSA signature with a byte flipped", &rsa_holder,
         [&](ByteView d) { return flipped(reference_sign(rsa_holder.key.get(), d), 100); },
         "Falha ao assinar no token A3.", "Falha ao assinar no token A3."},
        {"the holder's signature of another digest", &ec_holder,
         [&](ByteView) { return reference_sign(ec_holder.key.get(), Bytes(32, 0)); }, std::nullopt,
         "Falha ao realizar a assinatura digital."},
        {"an EC signature under an RSA certificate", &rsa_holder,
         [&](ByteView d) { return reference_sign(ec_holder.key.get(), d); }, std::nullopt,
         "Falha ao realizar a assinatura digital."},
        {"the holder's own signature", &ec_holder,
         [&](ByteView d) { return reference_sign(ec_holder.key.get(), d); }, file_changed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto signer =
            std::make_shared<AnsweringSigner>(c.holder->copy().cert, c.answer, c.mismatch_message);
        capture.clear();
        const auto whole = [&] { return sign_bytes_cades_attached(DOCUMENT, signer).first; };
        const auto around = [&] {
            auto parts = sign_cades_attached_around_document(DOCUMENT, signer).first;
            Bytes envelope = parts.before;
            envelope.insert(envelope.end(), DOCUMENT.begin(), DOCUMENT.end());
            envelope.insert(envelope.end(), parts.after.begin(), parts.after.end());
            return envelope;
        };
        VerifyOptions with_intermediate;
        with_intermediate.extra_certs = {pki.intermediate().cert.get()};
        for (const std::function<Bytes()>& make : {std::function<Bytes()>(whole), {around}}) {
            if (c.expected.empty()) {
                const Verification verified =
                    verify_with_openssl(make(), pki.root().cert.get(), with_intermediate);
                EXPECT_TRUE(verified.ok) << verified.detail;
                continue;
            }
            try {
                make();
                ADD_FAILURE() << "an envelope was made";
            } catch (const SignFailedError& error) {
                EXPECT_EQ(error.user_message(), c.expected);
                EXPECT_EQ(error.error_code(), "SIGN_FAILED");
            }
        }
        EXPECT_EQ(signer->sign_calls, 2);
        const std::string algorithm = c.holder == &rsa_holder ? "sha256_rsa" : "sha256_ecdsa";
        const std::vector<std::string> warned =
            c.expected.empty()
                ? std::vector<std::string>{}
                : std::vector<std::string>(2,
                                           "cades_sign.signature_refused "
                                           "reason=not_the_certificate_key algorithm=" +
                                               algorithm);
        EXPECT_EQ(capture.starting_with("cades_sign."), warned);
    }
    logging::set_level(previous_level);
}

}  // namespace
}  // namespace quorvel::test
