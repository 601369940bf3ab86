#include "crypto/cades_sign.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/messages.hpp"
#include "crypto/cades_builder.hpp"
#include "crypto/certificate.hpp"
#include "crypto/signer.hpp"

namespace quorvel {

namespace {

// How the envelope is made beyond the document and the signer.
struct EnvelopeKind {
    bool attached = true;
    bool pdf = false;  // PAdES: its own policy, no signing-time attribute, a digest given
};

// Everything up to the signature over the signed attributes; `finish` builds the envelope.
template <typename Finish>
auto sign_envelope(ByteView document_bytes, const std::shared_ptr<Signer>& loader,
                   SigningInstant signing_instant, std::optional<Bytes> document_sha256,
                   EnvelopeKind kind, Finish finish) {
    if (!loader || loader->certificate() == nullptr) {
        throw CertificateNotConfiguredError();
    }
    if (document_bytes.empty() && !kind.pdf) {
        throw InvalidDocumentError();
    }
    X509* certificate = loader->certificate();

    CadesInput data;
    data.document_bytes = document_bytes;
    data.document_sha256 = std::move(document_sha256);
    data.signer_cert_der = cert_to_der(certificate);
    for (const X509Ptr& cert : loader->chain()) {
        data.cert_chain_der.push_back(cert_to_der(cert.get()));
    }
    data.signing_time = signing_instant;
    // The certificate's public key chooses the algorithm (a token's private key cannot be read),
    // and the algorithm the policy version that admits it.
    data.asn1_signed_digest_algo =
        asn1_signed_digest_algo_for_private_key(X509_get0_pubkey(certificate));
    data.policy = kind.pdf ? std::string(QUORVEL_PDF_SIGNATURE_POLICY)
                           : signature_policy_for(data.asn1_signed_digest_algo);
    data.attached = kind.attached;
    data.signing_time_attribute = !kind.pdf;

    const CadesBuilder builder;
    try {
        const Bytes signed_attrs = builder.compute_signed_attrs_der(data);
        const Bytes digest = sha256(signed_attrs);
        data.raw_signature = loader->sign(digest);
        // The envelope names this certificate as its signer: a signature that its key did not
        // make (a key file replaced since it was loaded, a token answering with another key)
        // must not leave here under that name.
        if (!signature_verifies(certificate, digest, data.raw_signature)) {
            logging::get("quorvel.crypto.cades_sign")
                ->warn("cades_sign.signature_refused reason=not_the_certificate_key algorithm={}",
                       data.asn1_signed_digest_algo);
            throw SignFailedError(loader->signature_mismatch_message());
        }
        return std::make_pair(finish(builder, data, signed_attrs), signing_instant);
    } catch (const InvalidValueError& error) {
        // A malformed value met while building; the signer's own errors pass through untouched.
        throw SignFailedError(error.what());
    }
}

SigningInstant now_instant() {
    return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::pair<Bytes, SigningInstant> sign_bytes_cades_attached(ByteView document_bytes,
                                                           const std::shared_ptr<Signer>& loader,
                                                           std::optional<Bytes> document_sha256) {
    return sign_bytes_cades_attached_at(document_bytes, loader, now_instant(),
                                        std::move(document_sha256));
}

std::pair<Bytes, SigningInstant> sign_bytes_cades_attached_at(
    ByteView document_bytes, const std::shared_ptr<Signer>& loader, SigningInstant signing_instant,
    std::optional<Bytes> document_sha256) {
    return sign_envelope(
        document_bytes, loader, signing_instant, std::move(document_sha256), EnvelopeKind{},
        [](const CadesBuilder& builder, const CadesInput& data, const Bytes& signed_attrs) {
            return builder.build(data, signed_attrs);
        });
}

std::pair<EnvelopeAroundDocument, SigningInstant> sign_cades_attached_around_document(
    ByteView document_bytes, const std::shared_ptr<Signer>& loader,
    std::optional<Bytes> document_sha256) {
    return sign_envelope(
        document_bytes, loader, now_instant(), std::move(document_sha256), EnvelopeKind{},
        [](const CadesBuilder& builder, const CadesInput& data, const Bytes& signed_attrs) {
            auto [before, after] = builder.build_around_document(data, signed_attrs);
            return EnvelopeAroundDocument{std::move(before), std::move(after)};
        });
}

std::pair<Bytes, SigningInstant> sign_bytes_cades_detached(ByteView document_bytes,
                                                           const std::shared_ptr<Signer>& loader,
                                                           std::optional<Bytes> document_sha256) {
    return sign_bytes_cades_detached_at(document_bytes, loader, now_instant(),
                                        std::move(document_sha256));
}

std::pair<Bytes, SigningInstant> sign_bytes_cades_detached_at(
    ByteView document_bytes, const std::shared_ptr<Signer>& loader, SigningInstant signing_instant,
    std::optional<Bytes> document_sha256) {
    return sign_envelope(
        document_bytes, loader, signing_instant, std::move(document_sha256),
        EnvelopeKind{.attached = false},
        [](const CadesBuilder& builder, const CadesInput& data, const Bytes& signed_attrs) {
            return builder.build(data, signed_attrs);
        });
}

Bytes sign_pades_cms(ByteView content_sha256, const std::shared_ptr<Signer>& loader) {
    if (content_sha256.size() != 32) {
        throw InvalidValueError(std::string(messages::document_digest_length_invalid));
    }
    return sign_envelope(
               ByteView{}, loader, now_instant(),
               Bytes(content_sha256.begin(), content_sha256.end()),
               EnvelopeKind{.attached = false, .pdf = true},
               [](const CadesBuilder& builder, const CadesInput& data, const Bytes& signed_attrs) {
                   return builder.build(data, signed_attrs);
               })
        .first;
}

}  // namespace quorvel
