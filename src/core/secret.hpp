#pragma once

#include <string>

namespace quorvel {

// Overwrites the characters of a secret (password, PIN) before emptying the string, so the
// text does not linger in freed heap memory; a plain clear() would only reset the length.
void wipe(std::string& secret) noexcept;

// A string that wipes its contents when it is destroyed or replaced.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string value) : value_(std::move(value)) {}
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { wipe(value_); }

    const std::string& str() const noexcept { return value_; }
    bool empty() const noexcept { return value_.empty(); }

private:
    std::string value_;
};

}  // namespace quorvel
