#include "core/secret.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <string.h>
#endif

#include <utility>

namespace quorvel {

void secure_zero(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) {
        return;
    }
#if defined(_WIN32)
    ::SecureZeroMemory(data, size);
#else
    explicit_bzero(data, size);
#endif
}

void wipe(std::string& secret) noexcept {
    // Growing within the capacity never reallocates, and it makes every byte of the buffer part
    // of the string, so all of them may be overwritten.
    secret.resize(secret.capacity());
    secure_zero(secret.data(), secret.size());
    secret.clear();
}

SecretString::SecretString(std::string_view text) {
    value_.reserve(text.size());
    value_.assign(text);
}

SecretString::SecretString(std::string&& text) noexcept : value_(std::move(text)) {
    quorvel::wipe(text);
}

SharedSecret::SharedSecret(std::string_view text) : buffer_(std::make_shared<SecretString>(text)) {}

SharedSecret::SharedSecret(std::string&& text)
    : buffer_(std::make_shared<SecretString>(std::move(text))) {}

const std::string& SharedSecret::str() const noexcept {
    static const std::string none;
    return buffer_ ? buffer_->str() : none;
}

void SharedSecret::wipe() noexcept {
    if (buffer_) {
        buffer_->wipe();
        buffer_.reset();
    }
}

}  // namespace quorvel
