#include "core/errors.hpp"

#include <fmt/format.h>

namespace quorvel {
namespace {

std::string message_or_default(const std::string& detail, const char* fallback) {
    return detail.empty() ? std::string(fallback) : detail;
}

std::string expired_message(std::chrono::sys_seconds at) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(at)};
    return fmt::format("Certificado vencido em {:02}/{:02}/{:04}.", unsigned(ymd.day()),
                       unsigned(ymd.month()), int(ymd.year()));
}

}  // namespace

SignerError::SignerError() : SignerError("INTERNAL_ERROR", "Erro interno do assinador.") {}

SignerError::SignerError(std::string error_code, std::string user_message)
    : std::runtime_error(user_message),
      error_code_(std::move(error_code)),
      user_message_(std::move(user_message)) {}

CertificateNotConfiguredError::CertificateNotConfiguredError()
    : SignerError("CERTIFICATE_NOT_CONFIGURED",
                  "Nenhum certificado configurado. Abra o quorvel e configure o certificado (A1 "
                  "ou A3).") {}

InvalidDocumentError::InvalidDocumentError()
    : SignerError("INVALID_DOCUMENT", "Documento inválido ou vazio.") {}

SignatureDeclinedError::SignatureDeclinedError(const std::string& detail)
    : SignerError(
          "SIGNATURE_DECLINED",
          message_or_default(detail, "Assinatura recusada ou não confirmada pelo utilizador.")) {}

SignaturePendingError::SignaturePendingError()
    : SignerError("SIGNATURE_PENDING", "Há assinaturas demais aguardando confirmação.") {}

Pkcs11DriverNotFoundError::Pkcs11DriverNotFoundError(const std::string& detail)
    : SignerError("PKCS11_DRIVER_NOT_FOUND",
                  message_or_default(detail,
                                     "Driver do token (PKCS#11) não encontrado ou inválido. "
                                     "Instale o gerenciador do fabricante e selecione a "
                                     "biblioteca correta.")) {}

TokenNotFoundError::TokenNotFoundError(const std::string& detail)
    : SignerError("TOKEN_NOT_FOUND",
                  message_or_default(detail,
                                     "Nenhum token A3 detectado. Conecte o dispositivo USB e "
                                     "tente novamente.")) {}

TokenPinIncorrectError::TokenPinIncorrectError(const std::string& detail)
    : SignerError("TOKEN_PIN_INCORRECT", message_or_default(detail, "PIN do token incorreto.")) {}

TokenLockedError::TokenLockedError(const std::string& detail)
    : SignerError("TOKEN_LOCKED",
                  message_or_default(detail,
                                     "Token bloqueado por excesso de tentativas de PIN. "
                                     "Desbloqueie com o PUK no gerenciador do fabricante.")) {}

CertificateInvalidError::CertificateInvalidError(const std::string& detail)
    : SignerError("CERTIFICATE_INVALID",
                  message_or_default(detail, "Certificado inválido ou corrompido.")) {}

SignFailedError::SignFailedError(const std::string& detail)
    : SignerError("SIGN_FAILED",
                  message_or_default(detail, "Falha ao realizar a assinatura digital.")) {}

InvalidRequestError::InvalidRequestError(const std::string& detail)
    : SignerError("INVALID_REQUEST", message_or_default(detail, "Requisição inválida.")) {}

CertificateExpiredError::CertificateExpiredError(std::chrono::sys_seconds expired_at)
    : SignerError("CERTIFICATE_EXPIRED", expired_message(expired_at)), expired_at_(expired_at) {}

}  // namespace quorvel
