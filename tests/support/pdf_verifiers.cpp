#include "support/pdf_verifiers.hpp"

#include "support/shell.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#ifndef QUORVEL_PDF_CHECK_CLASSPATH
#error "QUORVEL_PDF_CHECK_CLASSPATH names the compiled checker and its jars"
#endif
#ifndef QUORVEL_JAVA
#define QUORVEL_JAVA "java"
#endif

namespace quorvel::test {

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// The rest of `line` after `prefix` once leading blanks are skipped, or nullopt.
std::optional<std::string> after(const std::string& line, const std::string& prefix) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return line.substr(start + prefix.size());
}

std::string string_member(const boost::json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::optional<std::string> optional_string(const boost::json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return std::string(value->as_string());
}

bool bool_member(const boost::json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    return value != nullptr && value->is_bool() && value->as_bool();
}

std::optional<int> int_member(const boost::json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    if (value == nullptr || !value->is_int64()) {
        return std::nullopt;
    }
    return static_cast<int>(value->as_int64());
}

PdfBoxSignature parse_checker_line(const std::string& line) {
    PdfBoxSignature s;
    s.json = line;
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) {
        s.error = "not a JSON object: " + line;
        return s;
    }
    const auto& o = value.as_object();
    s.error = string_member(o, "error");
    s.index = int_member(o, "index").value_or(-1);
    s.filter = string_member(o, "filter");
    s.subfilter = string_member(o, "subfilter");
    s.type = string_member(o, "type");
    s.name = optional_string(o, "name");
    s.reason = optional_string(o, "reason");
    s.location = optional_string(o, "location");
    s.m = optional_string(o, "m");
    s.has_reference = bool_member(o, "has_reference");
    s.docmdp_p = int_member(o, "docmdp_p");
    s.reference_type = string_member(o, "reference_type");
    s.docmdp_v = string_member(o, "docmdp_v");
    s.transform_params_type = string_member(o, "transform_params_type");
    s.catalog_perms_docmdp = bool_member(o, "catalog_perms_docmdp");
    s.sig_flags = int_member(o, "sig_flags");
    s.field_name = optional_string(o, "field_name");
    s.widget_page = int_member(o, "widget_page").value_or(0);
    s.widget_width = int_member(o, "widget_width").value_or(0);
    s.widget_height = int_member(o, "widget_height").value_or(0);
    s.byte_range_valid = bool_member(o, "byte_range_valid");
    s.covers_whole_file = bool_member(o, "covers_whole_file");
    s.gap_is_contents = bool_member(o, "gap_is_contents");
    s.cms_detached = bool_member(o, "cms_detached");
    s.cms_certificates = int_member(o, "cms_certificates").value_or(0);
    s.signer_count = int_member(o, "signer_count").value_or(0);
    s.digest_algorithm = string_member(o, "digest_algorithm");
    s.signer_certificate_found = bool_member(o, "signer_certificate_found");
    s.signer_subject = string_member(o, "signer_subject");
    s.cms_signature_valid = bool_member(o, "cms_signature_valid");
    s.has_signed_attributes = bool_member(o, "has_signed_attributes");
    s.content_type_is_data = bool_member(o, "content_type_is_data");
    s.message_digest_matches = bool_member(o, "message_digest_matches");
    s.has_signing_time = bool_member(o, "has_signing_time");
    s.has_policy = bool_member(o, "has_policy");
    s.policy_oid = string_member(o, "policy_oid");
    s.policy_hash_algorithm = string_member(o, "policy_hash_algorithm");
    s.policy_hash_algorithm_elements = int_member(o, "policy_hash_algorithm_elements").value_or(0);
    s.policy_hash = string_member(o, "policy_hash");
    s.policy_uri = optional_string(o, "policy_uri");
    s.has_signing_certificate_v2 = bool_member(o, "has_signing_certificate_v2");
    s.signing_certificate_v2_algorithm = string_member(o, "signing_certificate_v2_algorithm");
    s.signing_certificate_v2_matches = bool_member(o, "signing_certificate_v2_matches");
    return s;
}

}  // namespace

PdfsigReport run_pdfsig(const std::filesystem::path& file) {
    PdfsigReport report;
    const CommandOutput out = run_shell("pdfsig " + shell_quote(file.string()));
    report.status = out.status;
    report.output = out.output;
    for (const std::string& line : lines_of(out.output)) {
        if (after(line, "Signature #")) {
            report.signatures.emplace_back();
            continue;
        }
        if (report.signatures.empty()) {
            continue;
        }
        PdfsigSignature& s = report.signatures.back();
        const std::pair<const char*, std::string*> fields[] = {
            {"- Signature Field Name: ", &s.field_name},
            {"- Signature Type: ", &s.signature_type},
            {"- Signature Validation: ", &s.validation},
            {"- Certificate Validation: ", &s.certificate_validation},
        };
        for (const auto& [prefix, target] : fields) {
            if (auto value = after(line, prefix)) {
                *target = *value;
            }
        }
        if (after(line, "- Total document signed")) {
            s.total_document_signed = true;
        } else if (after(line, "- Not total document signed")) {
            s.total_document_signed = false;
        }
    }
    return report;
}

bool MutoolSignature::valid() const {
    return is_signed && (unchanged() || digest_verdict ==
                                            "The signature is valid but there have "
                                            "been edits since signing.");
}

MutoolReport run_mutool_verify(const std::filesystem::path& file) {
    MutoolReport report;
    const CommandOutput out = run_shell("mutool sign -v " + shell_quote(file.string()));
    report.status = out.status;
    report.output = out.output;
    for (const std::string& line : lines_of(out.output)) {
        if (auto v = after(line, "Verifying signature ")) {
            MutoolSignature s;
            s.object_number = std::atoi(v->c_str());
            report.signatures.push_back(s);
            continue;
        }
        if (report.signatures.empty()) {
            continue;
        }
        MutoolSignature& s = report.signatures.back();
        if (after(line, "Signature is not signed.")) {
            s.is_signed = false;
        } else if (auto v = after(line, "Distinguished name: ")) {
            s.distinguished_name = *v;
        } else if (after(line, "Certificate error: ") || after(line, "Certificate is trusted.")) {
            s.certificate_verdict = line.substr(line.find_first_not_of(" \t"));
        } else if (after(line, "Digest error: ") || after(line, "The document is unchanged") ||
                   after(line, "The signature is valid")) {
            s.digest_verdict = line.substr(line.find_first_not_of(" \t"));
        }
    }
    return report;
}

PdfBoxReport run_pdfbox_check(const std::filesystem::path& file) {
    PdfBoxReport report;
    const CommandOutput out =
        run_shell(std::string(QUORVEL_JAVA) + " -cp " + shell_quote(QUORVEL_PDF_CHECK_CLASSPATH) +
                  " PdfSignatureCheck " + shell_quote(file.string()));
    report.status = out.status;
    report.output = out.output;
    for (const std::string& line : lines_of(out.output)) {
        // PDFBox logs its own warnings on the same output; the checker's lines are the objects.
        if (!line.empty() && line.front() == '{') {
            report.signatures.push_back(parse_checker_line(line));
        }
    }
    return report;
}

std::vector<std::string> pades_problems(const PdfBoxSignature& s) {
    std::vector<std::string> problems;
    const auto expect = [&](bool holds, const std::string& what) {
        if (!holds) {
            problems.push_back(what);
        }
    };
    expect(s.error.empty(), "the checker failed: " + s.error);
    expect(s.type == "Sig", "/Type is not /Sig");
    expect(s.filter == "Adobe.PPKLite", "/Filter is " + s.filter);
    expect(s.subfilter == "ETSI.CAdES.detached", "/SubFilter is " + s.subfilter);
    expect(s.m.has_value() && s.m->rfind("D:", 0) == 0, "no /M date");
    expect(s.byte_range_valid, "/ByteRange is not [0 a b c] within the file");
    expect(s.gap_is_contents, "the /ByteRange gap is not exactly the /Contents string");
    expect(s.cms_detached, "the CMS carries the content");
    expect(s.signer_count == 1, "the CMS has " + std::to_string(s.signer_count) + " signers");
    expect(s.signer_certificate_found, "the signer's certificate is not in the CMS");
    expect(s.cms_signature_valid, "the CMS signature does not verify over the byte range");
    expect(s.digest_algorithm == sha256_oid, "the digest algorithm is " + s.digest_algorithm);
    expect(s.has_signed_attributes, "no signed attributes");
    expect(s.content_type_is_data, "content-type is not id-data");
    expect(s.message_digest_matches, "message-digest does not match the byte range");
    expect(!s.has_signing_time, "a signing-time attribute is present");
    expect(s.has_policy, "no signature-policy-identifier");
    expect(s.policy_oid == pades_policy_oid, "the policy OID is " + s.policy_oid);
    expect(s.policy_hash_algorithm == sha256_oid,
           "the policy hash algorithm is " + s.policy_hash_algorithm);
    expect(s.policy_hash_algorithm_elements == 1,
           "the policy hash AlgorithmIdentifier has " +
               std::to_string(s.policy_hash_algorithm_elements) +
               " elements (parameters must be absent)");
    expect(s.policy_hash == pades_policy_hash, "the policy hash is " + s.policy_hash);
    expect(s.policy_uri == std::optional<std::string>(pades_policy_uri),
           "the policy URI is " + s.policy_uri.value_or("(none)"));
    expect(s.has_signing_certificate_v2, "no signing-certificate-v2");
    expect(s.signing_certificate_v2_matches,
           "signing-certificate-v2 does not hold the SHA-256 of the signer's certificate");
    expect(!s.catalog_perms_docmdp, "the catalog has /Perms /DocMDP");
    expect(s.sig_flags == 3, "the form's /SigFlags is not 3");
    expect(s.field_name.has_value(), "no form field holds the signature");
    expect(s.widget_page >= 1, "no page lists the signature's widget");
    return problems;
}

bool QpdfCheck::clean() const {
    return status == 0 &&
           output.find("No syntax or stream encoding errors found") != std::string::npos;
}

QpdfCheck run_qpdf_check(const std::filesystem::path& file) {
    const CommandOutput out = run_shell("qpdf --check " + shell_quote(file.string()));
    return {out.status, out.output};
}

bool starts_with_bytes(ByteView whole, ByteView prefix) {
    return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

std::vector<std::string> signed_pdf_problems(ByteView original,
                                             const std::filesystem::path& signed_file,
                                             std::size_t expected_signatures) {
    std::vector<std::string> problems;
    const auto add = [&](const std::string& what, const std::string& output) {
        problems.push_back(what + (output.empty() ? "" : "\n" + output));
    };

    Bytes whole;
    {
        std::ifstream in(signed_file, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!starts_with_bytes(whole, original) || whole.size() == original.size()) {
        add("the original bytes are not a proper prefix of the signed file", "");
    }

    const QpdfCheck qpdf = run_qpdf_check(signed_file);
    if (!qpdf.clean()) {
        add("qpdf --check: status " + std::to_string(qpdf.status), qpdf.output);
    }

    const PdfsigReport pdfsig = run_pdfsig(signed_file);
    if (pdfsig.signatures.size() != expected_signatures) {
        add("pdfsig lists " + std::to_string(pdfsig.signatures.size()) + " signatures",
            pdfsig.output);
    }
    int total = 0;
    for (const PdfsigSignature& s : pdfsig.signatures) {
        if (!s.valid() || s.signature_type != "ETSI.CAdES.detached") {
            add("pdfsig: " + s.field_name + ": " + s.signature_type + ": " + s.validation,
                pdfsig.output);
        }
        total += s.total_document_signed.value_or(false) ? 1 : 0;
    }
    if (total != 1) {
        add("pdfsig: " + std::to_string(total) + " signatures say the whole document is signed",
            pdfsig.output);
    }

    const MutoolReport mutool = run_mutool_verify(signed_file);
    if (mutool.signatures.size() != expected_signatures) {
        add("mutool lists " + std::to_string(mutool.signatures.size()) + " signatures",
            mutool.output);
    }
    int unchanged = 0;
    for (const MutoolSignature& s : mutool.signatures) {
        if (!s.valid()) {
            add("mutool: signature " + std::to_string(s.object_number) + ": " + s.digest_verdict,
                mutool.output);
        }
        unchanged += s.unchanged() ? 1 : 0;
    }
    if (unchanged != 1) {
        add("mutool: " + std::to_string(unchanged) + " signatures see no change since signing",
            mutool.output);
    }

    const PdfBoxReport pdfbox = run_pdfbox_check(signed_file);
    if (pdfbox.status != 0 || pdfbox.signatures.size() != expected_signatures) {
        add("PDFBox checker: status " + std::to_string(pdfbox.status) + ", " +
                std::to_string(pdfbox.signatures.size()) + " signatures",
            pdfbox.output);
    }
    for (const PdfBoxSignature& s : pdfbox.signatures) {
        for (const std::string& p : pades_problems(s)) {
            add("PDFBox checker, signature " + std::to_string(s.index) + ": " + p, s.json);
        }
        const bool last = s.index + 1 == static_cast<int>(pdfbox.signatures.size());
        if (s.covers_whole_file != last) {
            add("PDFBox checker, signature " + std::to_string(s.index) +
                    (last ? ": the last does not cover the whole file"
                          : ": an earlier one claims the whole file"),
                s.json);
        }
    }
    return problems;
}

}  // namespace quorvel::test
