#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// Strict UTF-8 check of a request body, with the same verdict as is_valid_utf8 but quick over the
// long ASCII runs (base64) that make up nearly all of a sign request.
bool is_utf8_body(std::string_view text);

// The same check over a body that arrives in pieces split anywhere, even inside a character.
class Utf8Stream {
public:
    // Checks the next piece; false once the text so far cannot be the start of valid UTF-8.
    bool feed(std::string_view piece);
    // True when everything fed was valid UTF-8 and no character was left unfinished.
    bool finish() const { return ok_ && held_ == 0; }

private:
    bool ok_ = true;
    char partial_[4] = {};  // the start of a character that the next piece completes
    std::size_t held_ = 0;
    std::size_t need_ = 0;  // that character's full length
};

}  // namespace quorvel
