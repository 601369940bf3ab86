#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace quorvel {

// Root of every expected failure: a machine code and a Portuguese message for the user. what()
// is always the user message.
class SignerError : public std::runtime_error {
public:
    SignerError();

    const std::string& error_code() const noexcept { return error_code_; }
    const std::string& user_message() const noexcept { return user_message_; }

protected:
    SignerError(std::string error_code, std::string user_message);

private:
    std::string error_code_;
    std::string user_message_;
};

// Errors without a detail argument always carry the default message.
class CertificateNotConfiguredError : public SignerError {
public:
    CertificateNotConfiguredError();
};

// Without a detail the default message; a PDF that cannot be signed says why in its detail.
class InvalidDocumentError : public SignerError {
public:
    explicit InvalidDocumentError(const std::string& detail = {});
};

// A PDF whose certification forbids any change, a new signature included.
class DocumentLockedError : public SignerError {
public:
    DocumentLockedError();
};

// Without a detail: the user said no or did not answer in time. With one: why the signature was
// refused although nobody said no (the certificate changed while the user was asked).
class SignatureDeclinedError : public SignerError {
public:
    explicit SignatureDeclinedError(const std::string& detail = {});
};

// Too many signature requests are already waiting for the user.
class SignaturePendingError : public SignerError {
public:
    SignaturePendingError();
};

// Errors with an optional detail: a non-empty detail replaces the default message.
class Pkcs11DriverNotFoundError : public SignerError {
public:
    explicit Pkcs11DriverNotFoundError(const std::string& detail = {});
};

class TokenNotFoundError : public SignerError {
public:
    explicit TokenNotFoundError(const std::string& detail = {});
};

class TokenPinIncorrectError : public SignerError {
public:
    explicit TokenPinIncorrectError(const std::string& detail = {});
};

class TokenLockedError : public SignerError {
public:
    explicit TokenLockedError(const std::string& detail = {});
};

class CertificateInvalidError : public SignerError {
public:
    explicit CertificateInvalidError(const std::string& detail = {});
};

class SignFailedError : public SignerError {
public:
    explicit SignFailedError(const std::string& detail = {});
};

class InvalidRequestError : public SignerError {
public:
    explicit InvalidRequestError(const std::string& detail = {});
};

// The certificate's end of validity (a UTC instant) lies in the past.
class CertificateExpiredError : public SignerError {
public:
    explicit CertificateExpiredError(std::chrono::sys_seconds expired_at);

    std::chrono::sys_seconds expired_at() const noexcept { return expired_at_; }

private:
    std::chrono::sys_seconds expired_at_;
};

// The certificate a request asked for is not in the user's set.
class CertificateNotFoundError : public SignerError {
public:
    CertificateNotFoundError();
};

// A malformed argument given to a low-level helper of the signing engine. The attached-signing
// operation turns it into SignFailedError with the same message.
class InvalidValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace quorvel
