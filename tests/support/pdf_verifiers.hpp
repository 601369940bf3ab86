#pragma once

// Independent verifiers of signed PDFs, each run as its own program and read into a structured
// result: poppler's pdfsig (NSS), mupdf's mutool, a PDFBox and BouncyCastle checker of the CMS and
// its PAdES attributes, and qpdf's structural check. The tests decide what must hold; these only
// report what each verifier said.

#include "core/bytes.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

// What the PAdES AD-RB v1.3 policy attribute must say, written here independently of the agent's
// own constants so that a wrong constant there is caught.
inline constexpr const char* pades_policy_oid = "2.16.76.1.7.1.11.1.3";
inline constexpr const char* pades_policy_hash =
    "23e4be4b9b362172e4ebb0e72b86a133ece5aad843d8651c6e38a0ba3f08fc60";
inline constexpr const char* pades_policy_uri =
    "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_3.der";
inline constexpr const char* sha256_oid = "2.16.840.1.101.3.4.2.1";

// One signature as pdfsig lists it.
struct PdfsigSignature {
    std::string field_name;
    std::string signature_type;          // "ETSI.CAdES.detached", "adbe.pkcs7.detached", …
    std::string validation;              // after "Signature Validation: "
    std::string certificate_validation;  // after "Certificate Validation: " (NSS's own trust)
    std::optional<bool> total_document_signed;

    bool valid() const { return validation == "Signature is Valid."; }
};

struct PdfsigReport {
    int status = -1;
    std::string output;
    std::vector<PdfsigSignature> signatures;  // in pdfsig's order
};

PdfsigReport run_pdfsig(const std::filesystem::path& file);

// One signature as `mutool sign -v` reports it.
struct MutoolSignature {
    int object_number = 0;
    bool is_signed = true;
    std::string distinguished_name;
    std::string certificate_verdict;  // "Certificate is trusted." or "Certificate error: …"
    std::string digest_verdict;  // "The document is unchanged since signing.", "Digest error: …"

    // The digest and the signature over it hold (later incremental updates allowed).
    bool valid() const;
    bool unchanged() const { return digest_verdict == "The document is unchanged since signing."; }
};

struct MutoolReport {
    int status = -1;
    std::string output;
    std::vector<MutoolSignature> signatures;
};

MutoolReport run_mutool_verify(const std::filesystem::path& file);

// One signature as the PDFBox and BouncyCastle checker reads it; members it could not read stay at
// their defaults and `error` says why.
struct PdfBoxSignature {
    std::string json;  // the checker's line, for messages
    std::string error;
    int index = 0;  // the order the signatures were added in
    std::string filter;
    std::string subfilter;
    std::string type;
    std::optional<std::string> name;
    std::optional<std::string> reason;
    std::optional<std::string> location;
    std::optional<std::string> m;
    bool has_reference = false;
    std::optional<int> docmdp_p;
    std::string reference_type;
    std::string docmdp_v;
    std::string transform_params_type;
    bool catalog_perms_docmdp = false;
    std::optional<int> sig_flags;  // the form's /SigFlags
    std::optional<std::string> field_name;
    int widget_page = 0;  // 1-based; 0 when no page lists the field's widget
    int widget_width = 0;
    int widget_height = 0;
    bool byte_range_valid = false;
    bool covers_whole_file = false;
    bool gap_is_contents = false;
    bool cms_detached = false;
    int cms_certificates = 0;
    int signer_count = 0;
    std::string digest_algorithm;
    bool signer_certificate_found = false;
    std::string signer_subject;
    bool cms_signature_valid = false;
    bool has_signed_attributes = false;
    bool content_type_is_data = false;
    bool message_digest_matches = false;
    bool has_signing_time = false;
    bool has_policy = false;
    std::string policy_oid;
    std::string policy_hash_algorithm;
    int policy_hash_algorithm_elements = 0;
    std::string policy_hash;
    std::optional<std::string> policy_uri;
    bool has_signing_certificate_v2 = false;
    std::string signing_certificate_v2_algorithm;
    bool signing_certificate_v2_matches = false;
};

struct PdfBoxReport {
    int status = -1;
    std::string output;
    std::vector<PdfBoxSignature> signatures;  // in the order they were added
};

PdfBoxReport run_pdfbox_check(const std::filesystem::path& file);

// What is wrong with one signature for a PAdES AD-RB v1.3 signature the agent makes (CMS valid over
// the byte range, detached, SHA-256, the policy attribute, signing-certificate-v2, no
// signing-time, /M, the dictionary's names); empty when nothing is.
std::vector<std::string> pades_problems(const PdfBoxSignature& signature);

struct QpdfCheck {
    int status = -1;
    std::string output;

    // Exit status 0 and qpdf's "no errors" sentence.
    bool clean() const;
};

QpdfCheck run_qpdf_check(const std::filesystem::path& file);

// Whether `whole` begins with every byte of `prefix`.
bool starts_with_bytes(ByteView whole, ByteView prefix);

// Every verifier on a signed file: the original is a prefix, qpdf finds no error, pdfsig and mutool
// find `expected_signatures` valid signatures, pdfsig says the last covers the whole document,
// and the checker finds each a PAdES AD-RB v1.3 signature, the last over the whole file. Empty when
// all hold; otherwise one line per failure, with the verifier's output.
std::vector<std::string> signed_pdf_problems(ByteView original,
                                             const std::filesystem::path& signed_file,
                                             std::size_t expected_signatures);

}  // namespace quorvel::test
