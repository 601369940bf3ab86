/*
 * Encodes a CAdES signature as a CMS SignedData structure in DER, in two stages. The first turns
 * the input into the signed attributes, a SET whose exact bytes are what the signature must cover;
 * the second wraps those bytes, the certificates and the finished raw signature into the envelope,
 * with the document inside when it is attached. The signature itself is made elsewhere between the
 * stages, so both need the same input and the attribute bytes must reach the second stage
 * unchanged. On the encoder, each start call opens an element that a later end_cons closes, so the
 * two must balance.
 */
#include "crypto/cades_builder.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/messages.hpp"
#include "crypto/der.hpp"
#include "crypto/openssl_util.hpp"

namespace quorvel {
namespace {

constexpr const char* ID_SIGNED_DATA = "1.2.840.113549.1.7.2";
constexpr const char* ID_DATA = "1.2.840.113549.1.7.1";
constexpr const char* ID_SHA256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* SHA256_WITH_RSA = "1.2.840.113549.1.1.11";
constexpr const char* ECDSA_WITH_SHA256 = "1.2.840.10045.4.3.2";
constexpr const char* ID_CONTENT_TYPE = "1.2.840.113549.1.9.3";
constexpr const char* ID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4";
constexpr const char* ID_SIGNING_TIME = "1.2.840.113549.1.9.5";
constexpr const char* ID_SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char* ID_SIG_POLICY_ID = "1.2.840.113549.1.9.16.2.15";
constexpr const char* ID_SPQ_ETS_URI = "1.2.840.113549.1.9.16.5.1";
constexpr std::uint8_t IA5_STRING = 0x16;

// AlgorithmIdentifier without parameters (id-sha256, ecdsa-with-SHA256).
void add_algorithm(der::Encoder& encoder, const char* oid) {
    encoder.start_sequence().add_oid(oid).end_cons();
}

// The signature AlgorithmIdentifier of the SignerInfo. RSA carries NULL parameters (RFC 4055),
// ECDSA none (RFC 5758).
void add_signature_algorithm(der::Encoder& encoder, const std::string& selector) {
    if (selector == "sha256_rsa") {
        encoder.start_sequence().add_oid(SHA256_WITH_RSA).add_null().end_cons();
    } else if (selector == "sha256_ecdsa") {
        add_algorithm(encoder, ECDSA_WITH_SHA256);
    } else {
        // This is thrown while encode is partway through the envelope; the encoder is a local of
        // the calling method and is discarded with it.
        throw InvalidValueError(messages::unsupported_signature_algorithm(selector));
    }
}

Bytes decode_hex(std::string_view hex, const std::string& policy) {
    if (auto bytes = from_hex(hex)) {
        return std::move(*bytes);
    }
    throw InvalidValueError(messages::policy_hash_not_hex(policy));
}

// The raw encodings of the issuer Name and the serialNumber INTEGER inside a certificate.
struct IssuerAndSerial {
    // Both members are views, so the certificate bytes must outlive this struct.
    ByteView issuer;
    ByteView serial;
};

IssuerAndSerial issuer_and_serial(ByteView certificate_der) {
    // Each next call consumes one element, so the reads must follow the certificate's own order:
    // the outer SEQUENCE, then the part that was signed, then its fields.
    der::Reader outer(certificate_der);
    der::Reader certificate(outer.next(der::SEQUENCE).content);
    der::Reader tbs(certificate.next(der::SEQUENCE).content);
    // Version 1 certificates leave this field out, hence the optional read.
    tbs.next_if(der::context_tag(0));  // version
    IssuerAndSerial result;
    // The encoded form keeps tag and length, so encode can copy it in as it stands. Building the
    // name anew could pick other string types and no longer match the certificate byte for byte.
    result.serial = tbs.next(der::INTEGER).encoded;
    tbs.next(der::SEQUENCE);  // signature algorithm
    result.issuer = tbs.next(der::SEQUENCE).encoded;
    return result;
}

}  // namespace

std::string signature_policy_for(std::string_view asn1_signed_digest_algo) {
    // Every selector other than "sha256_ecdsa" gets the general policy; an unknown one is refused
    // only later, in add_signature_algorithm.
    return asn1_signed_digest_algo == "sha256_ecdsa" ? QUORVEL_EC_SIGNATURE_POLICY
                                                     : QUORVEL_SIGNATURE_POLICY;
}

SignaturePolicy CadesBuilder::sig_policy(const std::string& policy) {
    const auto oid = POLICY_OIDS.find(policy);
    const auto hash = POLICY_HASHES.find(policy);
    // A policy with no entry gives an empty text, which the check below refuses.
    const std::string hex = hash != POLICY_HASHES.end() ? hash->second : std::string();
    // The upper-case copy serves only the word search below; the hash is decoded from the text as
    // stored.
    const std::string upper = [&] {
        std::string text = hex;
        for (char& c : text) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return text;
    }();
    // An entry holding one of these words in place of digits is reported as a missing hash, not as
    // bad hex.
    if (hex.empty() || upper.find("EXTRAIR") != std::string::npos ||
        upper.find("SUBSTITUA") != std::string::npos) {
        throw InvalidValueError(messages::policy_hash_missing(policy));
    }
    const auto uri = POLICY_URIS.find(policy);
    return SignaturePolicy{oid != POLICY_OIDS.end() ? oid->second : POLICY_OIDS.at("AD_RB"),
                           decode_hex(hex, policy),
                           uri != POLICY_URIS.end() ? uri->second : std::string()};
}

std::chrono::sys_time<std::chrono::microseconds> CadesBuilder::utc_datetime_for_utctime(
    const SigningTime& when) {
    // Takes the wall-clock fields as if they were UTC, then subtracts the offset: 22:02 at -180
    // minutes becomes 01:02 the next day. With no offset, the fields count as UTC already.
    const std::chrono::sys_time<std::chrono::microseconds> fields_as_utc{
        when.fields.time_since_epoch()};
    return fields_as_utc - when.utc_offset.value_or(std::chrono::minutes(0));
}

void CadesBuilder::build_signed_attrs(der::Encoder& encoder, const CadesInput& data) {
    // The policy is resolved first so that a refused policy costs no hashing of the document.
    const SignaturePolicy policy = sig_policy(data.policy);
    // A digest given by the caller takes the place of hashing document_bytes. It must have 32
    // bytes because the envelope names SHA-256 as the digest algorithm.
    if (data.document_sha256 && data.document_sha256->size() != 32) {
        throw InvalidValueError(std::string(messages::document_digest_length_invalid));
    }
    const Bytes document_digest =
        data.document_sha256 ? *data.document_sha256 : sha256(data.document_bytes);
    const Bytes certificate_digest = sha256(data.signer_cert_der);
    // UTCTime has no fraction of a second, so the instant is floored first.
    const auto signing_time =
        std::chrono::floor<std::chrono::seconds>(utc_datetime_for_utctime(data.signing_time));

    encoder.start_set();

    // Each attribute has the same shape: a SEQUENCE of its OID and a SET that holds a single
    // value.
    encoder.start_sequence().add_oid(ID_CONTENT_TYPE);
    encoder.start_set().add_oid(ID_DATA).end_cons();
    encoder.end_cons();

    if (data.signing_time_attribute) {
        encoder.start_sequence().add_oid(ID_SIGNING_TIME);
        encoder.start_set().add_utc_time(signing_time).end_cons();
        encoder.end_cons();
    }

    encoder.start_sequence().add_oid(ID_MESSAGE_DIGEST);
    encoder.start_set().add_octet_string(document_digest).end_cons();
    encoder.end_cons();

    // SigningCertificateV2 { certs SEQUENCE OF ESSCertIDv2 { certHash } }: the hashAlgorithm is
    // id-sha256, its DEFAULT, and DER leaves a DEFAULT value out.
    encoder.start_sequence().add_oid(ID_SIGNING_CERTIFICATE_V2);
    // Four levels open here: the SET of values, SigningCertificateV2, certs and ESSCertIDv2. The
    // four end_cons calls in the chain close them, and the one after it closes the attribute.
    encoder.start_set()
        .start_sequence()
        .start_sequence()
        .start_sequence()
        .add_octet_string(certificate_digest)
        .end_cons()
        .end_cons()
        .end_cons()
        .end_cons();
    encoder.end_cons();

    // SignaturePolicyId { sigPolicyId, sigPolicyHash { hashAlgorithm, hashValue },
    // sigPolicyQualifiers OPTIONAL }; the hash algorithm without parameters (RFC 5754).
    encoder.start_sequence().add_oid(ID_SIG_POLICY_ID);
    // Leaves three elements open: the SET, SignaturePolicyId and sigPolicyHash. The hash is closed
    // right after its value, the other two after the optional qualifier.
    encoder.start_set().start_sequence().add_oid(policy.oid).start_sequence();
    add_algorithm(encoder, ID_SHA256);
    encoder.add_octet_string(policy.hash).end_cons();
    if (!policy.uri.empty()) {
        // SEQUENCE OF SigPolicyQualifierInfo { id-spq-ets-uri, SPuri IA5String }.
        encoder.start_sequence().start_sequence().add_oid(ID_SPQ_ETS_URI);
        encoder.add_primitive(IA5_STRING, as_bytes(policy.uri)).end_cons().end_cons();
    }
    encoder.end_cons().end_cons();
    encoder.end_cons();

    encoder.end_cons();
}

// The time comes from data and not from the clock, so the same input gives the same bytes each
// time.
Bytes CadesBuilder::compute_signed_attrs_der(const CadesInput& data) const {
    der::Encoder encoder;
    build_signed_attrs(encoder, data);
    return encoder.get_contents();
}

Bytes CadesBuilder::build(const CadesInput& data) const {
    // Works out the attributes again, so raw_signature fits only if data is unchanged since they
    // were signed. Without document_sha256 this also hashes the document a second time.
    return build(data, compute_signed_attrs_der(data));
}

Bytes CadesBuilder::build(const CadesInput& data, ByteView signed_attrs_der) const {
    der::Encoder encoder;
    encode(encoder, data, signed_attrs_der);
    return encoder.get_contents();
}

std::pair<Bytes, Bytes> CadesBuilder::build_around_document(const CadesInput& data,
                                                            ByteView signed_attrs_der) const {
    // A logic_error, not InvalidValueError: asking for this split with a detached or empty
    // document is a mistake in the calling code.
    if (!data.attached || data.document_bytes.empty()) {
        throw std::logic_error("only an attached envelope of a document holds the document");
    }
    der::Encoder encoder;
    encode(encoder, data, signed_attrs_der);
    // The document is picked out by its address, so encode must have added it by reference from
    // this same buffer.
    return encoder.get_contents_around(data.document_bytes.data());
}

void CadesBuilder::encode(der::Encoder& encoder, const CadesInput& data,
                          ByteView signed_attrs_der) const {
    if (signed_attrs_der.empty() || signed_attrs_der[0] != der::SET) {
        throw InvalidValueError(std::string(messages::signed_attributes_not_set));
    }
    // In the SignerInfo the same SET carries the tag [0] IMPLICIT; length and contents are
    // unchanged, so the signature over the 0x31 form stays valid.
    Bytes signed_attrs_implicit(signed_attrs_der.begin(), signed_attrs_der.end());
    signed_attrs_implicit[0] = der::context_tag(0);

    const IssuerAndSerial sid = issuer_and_serial(data.signer_cert_der);

    encoder.start_sequence().add_oid(ID_SIGNED_DATA).start_explicit(0).start_sequence();
    // Version 1 goes with id-data content and with signers named by issuer and serial number, as
    // in the SignerInfo below; naming the signer by key identifier would call for version 3.
    encoder.add_integer(1);

    encoder.start_set();
    add_algorithm(encoder, ID_SHA256);
    encoder.end_cons();

    encoder.start_sequence().add_oid(ID_DATA);
    // When detached, only the content type is written, and whoever verifies must be given the
    // document separately.
    if (data.attached) {
        encoder.start_explicit(0).add_octet_string_ref(data.document_bytes).end_cons();
    }
    encoder.end_cons();

    // The signer's certificate goes in first, then the chain in the order given.
    encoder.start_cons(der::context_tag(0), true).add_raw_ref(data.signer_cert_der);
    for (const Bytes& cert : data.cert_chain_der) {
        encoder.add_raw_ref(cert);
    }
    encoder.end_cons();

    encoder.start_set().start_sequence();
    encoder.add_integer(1);
    // The issuer comes first here, although the serial number comes first inside the certificate.
    encoder.start_sequence().add_raw(sid.issuer).add_raw(sid.serial).end_cons();
    add_algorithm(encoder, ID_SHA256);
    // This copy dies when encode returns, before the caller collects the output, so it goes in
    // through add_raw and not add_raw_ref.
    encoder.add_raw(signed_attrs_implicit);
    add_signature_algorithm(encoder, data.asn1_signed_digest_algo);
    encoder.add_octet_string_ref(data.raw_signature);
    encoder.end_cons().end_cons();

    // Closes SignedData, the explicit [0] and the outer ContentInfo.
    encoder.end_cons().end_cons().end_cons();
}

}  // namespace quorvel
