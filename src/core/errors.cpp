#include "core/errors.hpp"

#include "core/messages.hpp"

#include <fmt/format.h>

namespace quorvel {
namespace {

std::string message_or_default(const std::string& detail, std::string_view fallback) {
    return detail.empty() ? std::string(fallback) : detail;
}

std::string expired_message(std::chrono::sys_seconds at) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(at)};
    return messages::certificate_expired_on(unsigned(ymd.day()), unsigned(ymd.month()),
                                            int(ymd.year()));
}

}  // namespace

SignerError::SignerError() : SignerError("INTERNAL_ERROR", std::string(messages::internal_error)) {}

SignerError::SignerError(std::string error_code, std::string user_message)
    : std::runtime_error(user_message),
      error_code_(std::move(error_code)),
      user_message_(std::move(user_message)) {}

CertificateNotConfiguredError::CertificateNotConfiguredError()
    : SignerError("CERTIFICATE_NOT_CONFIGURED", std::string(messages::certificate_not_configured)) {
}

InvalidDocumentError::InvalidDocumentError(const std::string& detail)
    : SignerError("INVALID_DOCUMENT", message_or_default(detail, messages::invalid_document)) {}

DocumentLockedError::DocumentLockedError()
    : SignerError("DOCUMENT_LOCKED", std::string(messages::document_locked)) {}

SignatureDeclinedError::SignatureDeclinedError(const std::string& detail)
    : SignerError("SIGNATURE_DECLINED", message_or_default(detail, messages::signature_declined)) {}

SignaturePendingError::SignaturePendingError()
    : SignerError("SIGNATURE_PENDING", std::string(messages::signature_pending)) {}

Pkcs11DriverNotFoundError::Pkcs11DriverNotFoundError(const std::string& detail)
    : SignerError("PKCS11_DRIVER_NOT_FOUND",
                  message_or_default(detail, messages::driver_not_found)) {}

TokenNotFoundError::TokenNotFoundError(const std::string& detail)
    : SignerError("TOKEN_NOT_FOUND", message_or_default(detail, messages::token_not_found)) {}

TokenPinIncorrectError::TokenPinIncorrectError(const std::string& detail)
    : SignerError("TOKEN_PIN_INCORRECT",
                  message_or_default(detail, messages::token_pin_incorrect)) {}

TokenLockedError::TokenLockedError(const std::string& detail)
    : SignerError("TOKEN_LOCKED", message_or_default(detail, messages::token_locked)) {}

CertificateInvalidError::CertificateInvalidError(const std::string& detail)
    : SignerError("CERTIFICATE_INVALID",
                  message_or_default(detail, messages::certificate_invalid)) {}

SignFailedError::SignFailedError(const std::string& detail)
    : SignerError("SIGN_FAILED", message_or_default(detail, messages::sign_failed)) {}

InvalidRequestError::InvalidRequestError(const std::string& detail)
    : SignerError("INVALID_REQUEST", message_or_default(detail, messages::invalid_request)) {}

CertificateNotFoundError::CertificateNotFoundError()
    : SignerError("CERTIFICATE_NOT_FOUND", std::string(messages::certificate_not_found)) {}

CertificateExpiredError::CertificateExpiredError(std::chrono::sys_seconds expired_at)
    : SignerError("CERTIFICATE_EXPIRED", expired_message(expired_at)), expired_at_(expired_at) {}

}  // namespace quorvel
