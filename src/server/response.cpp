/*
 * Measures and flattens chains of byte views, and builds an answer's full text from them.
 */
#include "server/response.hpp"

#include "server/base64.hpp"

namespace quorvel {

std::size_t ByteChain::size() const {
    std::size_t total = 0;
    for (const ByteView piece : pieces) {
        total += piece.size();
    }
    return total;
}

Bytes ByteChain::joined() const {
    Bytes out;
    out.reserve(size());
    for (const ByteView piece : pieces) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

std::shared_ptr<const ByteChain> ByteChain::of(std::shared_ptr<const Bytes> bytes) {
    auto chain = std::make_shared<ByteChain>();
    chain->pieces.emplace_back(*bytes);
    // Moving the pointer leaves the buffer in place, so the view above stays valid.
    chain->owner = std::move(bytes);
    return chain;
}

std::string Response::whole() const {
    std::string out = text;
    if (stream) {
        // Joined first because pieces of 4 and 5 bytes encoded separately would put padding
        // mid-text.
        base64::append(out, stream->joined());
    }
    out += tail;
    return out;
}

}  // namespace quorvel
