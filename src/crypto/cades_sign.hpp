#pragma once

#include "core/bytes.hpp"

#include <chrono>
#include <memory>
#include <utility>

namespace quorvel {

class Signer;

using SigningInstant =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Builds a CAdES-BES attached envelope (policy AD-RB) of the document with the signer.
// Returns the DER ContentInfo and the signing instant written into it (UTC, microseconds).
std::pair<Bytes, SigningInstant> sign_bytes_cades_attached(ByteView document_bytes,
                                                           const std::shared_ptr<Signer>& loader);

}  // namespace quorvel
