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

// The same SignedData without the document inside (detached CAdES-BES): the envelope a verifier
// checks against the document kept beside it.
std::pair<Bytes, SigningInstant> sign_bytes_cades_detached(
    ByteView document_bytes, const std::shared_ptr<Signer>& loader,
    std::optional<Bytes> document_sha256 = std::nullopt);
std::pair<Bytes, SigningInstant> sign_bytes_cades_detached_at(
    ByteView document_bytes, const std::shared_ptr<Signer>& loader, SigningInstant signing_instant,
    std::optional<Bytes> document_sha256 = std::nullopt);

// The CMS of a PDF signature: detached SignedData over content whose SHA-256 is `content_sha256`
// (the bytes of the signature's byte range), under PAdES AD-RB v1.3 for RSA and EC keys, with
// the policy's address as qualifier and no signing-time attribute. The signer's certificate and
// its chain travel inside. Throws InvalidValueError for a digest that is not 32 bytes.
Bytes sign_pades_cms(ByteView content_sha256, const std::shared_ptr<Signer>& loader);

}  // namespace quorvel
