#include "core/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace quorvel;
using namespace std::chrono;

namespace {

struct ErrorCase {
    const char* label;
    std::function<std::unique_ptr<SignerError>()> make;
    const char* code;
    const char* message;
};

const ErrorCase kDefaults[] = {
    {"base", [] { return std::make_unique<SignerError>(); }, "INTERNAL_ERROR",
     "Erro interno do assinador."},
    {"not_configured", [] { return std::make_unique<CertificateNotConfiguredError>(); },
     "CERTIFICATE_NOT_CONFIGURED",
     "Nenhum certificado configurado. Abra o quorvel e configure o certificado (A1 ou A3)."},
    {"driver_not_found", [] { return std::make_unique<Pkcs11DriverNotFoundError>(); },
     "PKCS11_DRIVER_NOT_FOUND",
     "Driver do token (PKCS#11) não encontrado ou inválido. Instale o gerenciador do fabricante e "
     "selecione a biblioteca correta."},
    {"token_not_found", [] { return std::make_unique<TokenNotFoundError>(); }, "TOKEN_NOT_FOUND",
     "Nenhum token A3 detectado. Conecte o dispositivo USB e tente novamente."},
    {"pin_incorrect", [] { return std::make_unique<TokenPinIncorrectError>(); },
     "TOKEN_PIN_INCORRECT", "PIN do token incorreto."},
    {"locked", [] { return std::make_unique<TokenLockedError>(); }, "TOKEN_LOCKED",
     "Token bloqueado por excesso de tentativas de PIN. Desbloqueie com o PUK no gerenciador do "
     "fabricante."},
    {"cert_invalid", [] { return std::make_unique<CertificateInvalidError>(); },
     "CERTIFICATE_INVALID", "Certificado inválido ou corrompido."},
    {"sign_failed", [] { return std::make_unique<SignFailedError>(); }, "SIGN_FAILED",
     "Falha ao realizar a assinatura digital."},
    {"invalid_document", [] { return std::make_unique<InvalidDocumentError>(); },
     "INVALID_DOCUMENT", "Documento inválido ou vazio."},
    {"invalid_request", [] { return std::make_unique<InvalidRequestError>(); }, "INVALID_REQUEST",
     "Requisição inválida."},
    {"declined", [] { return std::make_unique<SignatureDeclinedError>(); }, "SIGNATURE_DECLINED",
     "Assinatura recusada ou não confirmada pelo utilizador."},
    {"declined with a reason",
     [] {
         return std::make_unique<SignatureDeclinedError>(
             "O certificado mudou; repita a assinatura.");
     },
     "SIGNATURE_DECLINED", "O certificado mudou; repita a assinatura."},
    {"pending", [] { return std::make_unique<SignaturePendingError>(); }, "SIGNATURE_PENDING",
     "Há assinaturas demais aguardando confirmação."},
    {"expired",
     [] {
         return std::make_unique<CertificateExpiredError>(sys_days{year{2024} / March / 5} +
                                                          hours{23} + minutes{59} + seconds{59});
     },
     "CERTIFICATE_EXPIRED", "Certificado vencido em 05/03/2024."},
    {"not_found", [] { return std::make_unique<CertificateNotFoundError>(); },
     "CERTIFICATE_NOT_FOUND", "O certificado pedido não está disponível neste computador."},
};

TEST(Errors, EachClassCarriesItsCodeAndMessage) {
    for (const auto& c : kDefaults) {
        SCOPED_TRACE(c.label);
        const auto error = c.make();
        EXPECT_EQ(error->error_code(), c.code);
        EXPECT_EQ(error->user_message(), c.message);
        EXPECT_STREQ(error->what(), error->user_message().c_str());
    }
}

TEST(Errors, DetailReplacesTheDefaultAndEmptyDetailKeepsIt) {
    EXPECT_EQ(SignFailedError("").user_message(), "Falha ao realizar a assinatura digital.");
    EXPECT_EQ(SignFailedError("Tipo de chave não suportado: ED25519").user_message(),
              "Tipo de chave não suportado: ED25519");
    EXPECT_STREQ(SignFailedError("x").what(), "x");
    EXPECT_EQ(Pkcs11DriverNotFoundError("Falha ao carregar o driver: /x.so").user_message(),
              "Falha ao carregar o driver: /x.so");
    EXPECT_EQ(TokenPinIncorrectError().error_code(), "TOKEN_PIN_INCORRECT");
}

TEST(Errors, ExpiredKeepsTheInstantAndWritesItsUtcDate) {
    const auto at = sys_days{year{2030} / December / 31} + hours{23} + minutes{59} + seconds{59};
    const CertificateExpiredError error(at);
    EXPECT_EQ(error.expired_at(), at);
    EXPECT_EQ(error.user_message(), "Certificado vencido em 31/12/2030.");
}

TEST(Errors, FamilyIsCaughtAsTheBaseAndAsStdException) {
    try {
        throw TokenLockedError();
    } catch (const SignerError& e) {
        EXPECT_EQ(e.error_code(), "TOKEN_LOCKED");
    }
    try {
        throw InvalidRequestError("Content-Length inválido.");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Content-Length inválido.");
    }
}

}  // namespace
