#pragma once

#include "core/bytes.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel {

class Signer;

using SigningInstant =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Builds a CAdES-BES attached envelope of the document with the signer, under AD-RB v2.3 for an
// RSA key and AD-RB v2.4 for an EC key (see signature_policy_for).
// Returns the DER ContentInfo and the signing instant written into it (UTC, microseconds).
// `document_sha256`, when given, must be the SHA-256 of exactly `document_bytes`; it spares
// hashing the document again.
std::pair<Bytes, SigningInstant> sign_bytes_cades_attached(
    ByteView document_bytes, const std::shared_ptr<Signer>& loader,
    std::optional<Bytes> document_sha256 = std::nullopt);

// The same at an instant the caller chooses instead of the clock's: with a fixed instant and an
// RSA key (PKCS#1 v1.5 signatures are deterministic) the envelope is the same byte for byte on
// every run.
std::pair<Bytes, SigningInstant> sign_bytes_cades_attached_at(
    ByteView document_bytes, const std::shared_ptr<Signer>& loader, SigningInstant signing_instant,
    std::optional<Bytes> document_sha256 = std::nullopt);

// The attached envelope in two parts, the document's bytes left out between them: `before`, the
// document as given, then `after` are the envelope sign_bytes_cades_attached makes, byte for byte.
// The document is not copied; the caller sends it from its own buffer.
struct EnvelopeAroundDocument {
    Bytes before;
    Bytes after;
};
std::pair<EnvelopeAroundDocument, SigningInstant> sign_cades_attached_around_document(
    ByteView document_bytes, const std::shared_ptr<Signer>& loader,
    std::optional<Bytes> document_sha256 = std::nullopt);

}  // namespace quorvel
