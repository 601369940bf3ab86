#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel {

// Overwrites `size` bytes at `data` with zeros in a way the optimiser keeps even when the bytes
// are never read again (a plain memset before a free may be dropped).
void secure_zero(void* data, std::size_t size) noexcept;

// Overwrites every byte the string's buffer holds, up to its capacity, before emptying it, so the
// text does not linger in freed memory; a plain clear() would only reset the length, and a
// moved-from short string still holds the characters in its inline buffer.
void wipe(std::string& secret) noexcept;

// A password or a PIN in one buffer of its own, which is never reallocated and is overwritten
// when the object goes (or when wipe() is called). It can be neither copied nor moved: whoever
// needs the secret shares this buffer through SharedSecret.
class SecretString {
public:
    SecretString() = default;
    // Copies the characters into a buffer of exactly their size; the caller wipes its own copy.
    explicit SecretString(std::string_view text);
    explicit SecretString(const char* text) : SecretString(std::string_view(text)) {}
    // Takes over the string's buffer and wipes whatever the emptied string still holds.
    explicit SecretString(std::string&& text) noexcept;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    ~SecretString() { quorvel::wipe(value_); }

    const std::string& str() const noexcept { return value_; }
    bool empty() const noexcept { return value_.empty(); }

    // Overwrites the characters now; the secret is empty afterwards.
    void wipe() noexcept { quorvel::wipe(value_); }

private:
    std::string value_;
};

// A handle on one SecretString. Copying the handle shares the buffer, never the characters: the
// settings, the A1 signer and a dialog's result hold the one buffer, which is wiped when its last
// holder lets go. A default handle holds no secret and reads as empty.
class SharedSecret {
public:
    SharedSecret() = default;
    explicit SharedSecret(std::string_view text);
    explicit SharedSecret(const char* text) : SharedSecret(std::string_view(text)) {}
    explicit SharedSecret(std::string&& text);

    const std::string& str() const noexcept;
    bool empty() const noexcept { return !buffer_ || buffer_->empty(); }
    // Whether both handles hold the same buffer.
    bool shares_buffer_with(const SharedSecret& other) const noexcept {
        return buffer_ != nullptr && buffer_ == other.buffer_;
    }

    // This handle lets go; the buffer is wiped once no other handle holds it.
    void reset() noexcept { buffer_.reset(); }
    // Overwrites the characters for every holder of the buffer at once, then lets go of it.
    void wipe() noexcept;

private:
    std::shared_ptr<SecretString> buffer_;
};

}  // namespace quorvel
