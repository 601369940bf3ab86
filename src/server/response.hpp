#pragma once

// What the service sends back: the bytes of an answer, and a JSON answer before it is framed.

#include "core/bytes.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Bytes that follow one another without being joined into one buffer: views into buffers that
// `owner` keeps alive (a signed envelope is its header, the document from its own buffer, and the
// rest).
struct ByteChain {
    std::vector<ByteView> pieces;
    std::shared_ptr<const void> owner;

    std::size_t size() const;
    // The pieces in one buffer (tests, and Response::whole()).
    Bytes joined() const;
    // One buffer as a chain of one piece.
    static std::shared_ptr<const ByteChain> of(std::shared_ptr<const Bytes> bytes);
};

// An answer ready to be sent: `text`, then the base64 of `stream` (encoded while it is sent, as
// it can run to tens of MiB), then `tail`. Empty when nothing is to be sent.
struct Response {
    std::string text;
    std::shared_ptr<const ByteChain> stream;
    std::string tail;

    bool empty() const { return text.empty() && !stream && tail.empty(); }
    // The whole answer in one text (tests, and answers the socket did not take at once).
    std::string whole() const;
};

// A top-level string member of an answer whose value is the base64 of `bytes`. The text is
// encoded while the answer is sent instead of being held in the JSON object: the signed envelope
// of a large document runs to tens of MiB. The object carries a placeholder member under `key`.
struct Base64Member {
    std::string_view key;
    std::shared_ptr<const ByteChain> bytes;
};

// A JSON answer decided but not yet written: its status, its body and the member, if any, whose
// text is sent as the base64 of bytes.
struct JsonAnswer {
    int status = 200;
    boost::json::object body;
    std::optional<Base64Member> large;
};

}  // namespace quorvel
