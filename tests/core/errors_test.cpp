#include "core/errors.hpp"

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include <functional>
#include <memory>

using namespace quorvel;
using namespace std::chrono;

namespace {

struct ErrorCase {
    const char* label;
    std::function<std::unique_ptr<SignerError>()> make;
    const char* code;
    int status;
    const char* message;
};

const ErrorCase kDefaults[] = {
    {"base", [] { return std::make_unique<SignerError>(); }, "INTERNAL_ERROR", 500,
     "Erro interno do assinador."},
    {"not_configured", [] { return std::make_unique<CertificateNotConfiguredError>(); },
     "CERTIFICATE_NOT_CONFIGURED", 503,
     "Nenhum certificado configurado. Abra o quorvel e configure o certificado (A1 ou A3)."},
    {"library_missing", [] { return std::make_unique<Pkcs11LibraryMissingError>(); },
     "PKCS11_LIBRARY_MISSING", 500, nullptr},
    {"driver_not_found", [] { return std::make_unique<Pkcs11DriverNotFoundError>(); },
     "PKCS11_DRIVER_NOT_FOUND", 422,
     "Driver do token (PKCS#11) não encontrado ou inválido. Instale o gerenciador do fabricante e "
     "selecione a biblioteca correta."},
    {"token_not_found", [] { return std::make_unique<TokenNotFoundError>(); }, "TOKEN_NOT_FOUND",
     422, "Nenhum token A3 detectado. Conecte o dispositivo USB e tente novamente."},
    {"pin_incorrect", [] { return std::make_unique<TokenPinIncorrectError>(); },
     "TOKEN_PIN_INCORRECT", 422, "PIN do token incorreto."},
    {"locked", [] { return std::make_unique<TokenLockedError>(); }, "TOKEN_LOCKED", 422,
     "Token bloqueado por excesso de tentativas de PIN. Desbloqueie com o PUK no gerenciador do "
     "fabricante."},
    {"cert_invalid", [] { return std::make_unique<CertificateInvalidError>(); },
     "CERTIFICATE_INVALID", 422, "Certificado inválido ou corrompido."},
    {"sign_failed", [] { return std::make_unique<SignFailedError>(); }, "SIGN_FAILED", 500,
     "Falha ao realizar a assinatura digital."},
    {"invalid_document", [] { return std::make_unique<InvalidDocumentError>(); },
     "INVALID_DOCUMENT", 422, "Documento inválido ou vazio."},
    {"invalid_request", [] { return std::make_unique<InvalidRequestError>(); }, "INVALID_REQUEST",
     422, "Requisição inválida."},
    {"declined", [] { return std::make_unique<SignatureDeclinedError>(); }, "SIGNATURE_DECLINED",
     403, "Assinatura recusada ou não confirmada pelo utilizador."},
    {"declined with a reason",
     [] {
         return std::make_unique<SignatureDeclinedError>(
             "O certificado mudou; repita a assinatura.");
     },
     "SIGNATURE_DECLINED", 403, "O certificado mudou; repita a assinatura."},
    {"pending", [] { return std::make_unique<SignaturePendingError>(); }, "SIGNATURE_PENDING", 429,
     "Há assinaturas demais aguardando confirmação."},
    {"expired",
     [] {
         return std::make_unique<CertificateExpiredError>(sys_days{year{2024} / March / 5} +
                                                          hours{23} + minutes{59} + seconds{59});
     },
     "CERTIFICATE_EXPIRED", 422, "Certificado vencido em 05/03/2024."},
};

TEST(Errors, EachClassCarriesItsCodeStatusAndMessage) {
    for (const auto& c : kDefaults) {
        SCOPED_TRACE(c.label);
        const auto error = c.make();
        EXPECT_EQ(error->error_code(), c.code);
        EXPECT_EQ(error->http_status(), c.status);
        if (c.message) {
            EXPECT_EQ(error->user_message(), c.message);
        }
        EXPECT_STREQ(error->what(), error->user_message().c_str());
    }
}

TEST(Errors, LibraryMissingMessageKeepsItsFixedBeginningAndEnd) {
    const std::string message = Pkcs11LibraryMissingError().user_message();
    EXPECT_EQ(message.rfind("Suporte a token A3 indisponível: ", 0), 0u) << message;
    const std::string end = "Reinstale o quorvel com suporte a A3.";
    ASSERT_GT(message.size(), end.size());
    EXPECT_EQ(message.substr(message.size() - end.size()), end);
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
        EXPECT_EQ(e.http_status(), 422);
    }
    try {
        throw InvalidRequestError("Content-Length inválido.");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Content-Length inválido.");
    }
}

TEST(Errors, ErrorToDictHasThreeMembersInOrder) {
    const auto body = error_to_dict(SignatureDeclinedError(), "abc-123");
    EXPECT_EQ(
        boost::json::serialize(body),
        R"({"error":"SIGNATURE_DECLINED","message":"Assinatura recusada ou não confirmada pelo utilizador.","request_id":"abc-123"})");
    const auto empty = error_to_dict(InvalidDocumentError(), "");
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty.at("request_id").as_string(), "");
}

}  // namespace
