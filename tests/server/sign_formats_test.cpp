// POST /sign with a format, through the service's own request driver on a client held in memory:
// the detached envelope checked by OpenSSL and GnuTLS against the document, the signed PDF by
// poppler's pdfsig, and every refusal of a PDF or of its members answered before anyone is asked.

#include "core/errors.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "server/base64.hpp"
#include "server/handler.hpp"
#include "server/memory_service.hpp"

#include "crypto_test_helpers.hpp"
#include "server_test_support.hpp"
#include "support/shell.hpp"
#include "support/test_pki.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <boost/json/parse.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace quorvel;
using namespace quorvel::test;
namespace bj = boost::json;

namespace {

std::string b64(ByteView bytes) {
    return base64::encode(bytes);
}

Bytes unb64(std::string_view text) {
    Bytes out;
    EXPECT_TRUE(base64::decode_strict(text, out)) << text.substr(0, 40);
    return out;
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A PDF written by hand: the objects numbered from 1 in the order given (a "stream" body's
// /Length is filled in), a classic cross-reference table, and a trailer whose /Root is object 1.
std::string hand_pdf(const std::vector<std::string>& objects, const std::string& trailer = "") {
    std::string pdf = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        std::string body = objects[i];
        if (const auto at = body.find("stream\n"); at != std::string::npos && body[0] != '<') {
            const std::string data = body.substr(at + 7);
            body = fmt::format("<< /Length {} >>\nstream\n{}\nendstream", data.size(), data);
        }
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, body);
    }
    const std::size_t xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (const std::size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R {}>>\nstartxref\n{}\n%%EOF\n",
                       objects.size() + 1, trailer, xref);
    return pdf;
}

// One A4 page of text; `catalog_extra` and `page_extra` go into the catalog and the page, and
// `more` are objects 6 and on.
std::string one_page_pdf(const std::string& catalog_extra = "", const std::string& page_extra = "",
                         const std::vector<std::string>& more = {}) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + ">>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> " +
            page_extra + ">>",
        "stream\nBT /F1 24 Tf 72 700 Td (Contrato de teste) Tj ET",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    objects.insert(objects.end(), more.begin(), more.end());
    return hand_pdf(objects);
}

// The same page with a signature field "Assinatura do cliente" (object 6), empty or signed.
std::string pdf_with_field(bool signed_field, const std::string& signature_extra = "") {
    std::vector<std::string> more = {
        std::string("<< /FT /Sig /T (Assinatura do cliente) /Type /Annot /Subtype /Widget ") +
        "/Rect [0 0 0 0] /F 132 /P 3 0 R " + (signed_field ? "/V 7 0 R " : "") + ">>"};
    if (signed_field) {
        more.push_back(
            "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached "
            "/ByteRange [0 10 20 10] /Contents <3000> " +
            signature_extra + ">>");
    }
    const std::string perms = signature_extra.empty() ? "" : "/Perms << /DocMDP 7 0 R >> ";
    return one_page_pdf("/AcroForm << /Fields [6 0 R] /SigFlags 3 >> " + perms, "/Annots [6 0 R] ",
                        more);
}

// What a command line tool says of a file written for it.
class Files {
public:
    std::string write(const std::string& name, ByteView bytes) {
        const auto path = dir_.path() / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }
    // The file made by qpdf from `source` with `arguments` before the output.
    Bytes qpdf(const std::string& source, const std::string& arguments) {
        const std::string in = write("qpdf-in.pdf", bytes_of(source));
        const std::string out = (dir_.path() / "qpdf-out.pdf").string();
        const CommandOutput made = run_shell(
            fmt::format("qpdf {} {} {} 2>&1", shell_quote(in), arguments, shell_quote(out)));
        // 3: done, with warnings.
        EXPECT_TRUE(made.status == 0 || made.status == 3) << made.output;
        std::ifstream file(out, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(file), {});
    }

private:
    TempDir dir_;
};

class SignFormatsTest : public ::testing::Test {
protected:
    SignFormatsTest() {
        const TestPki& pki = TestPki::shared();
        Issued issued = pki.issue(KeyType::Rsa2048, CertOptions::with_cn("Assinante Formatos"));
        signer_cert = X509Ptr(X509_dup(issued.cert.get()));
        signer = std::make_shared<TestSigner>(std::move(issued.cert), std::move(issued.key),
                                              pki.chain());
        cfg->set_active_signer(signer);
        confirmer.install(*cfg);
    }

    HttpResponse post(const std::string& body) {
        const BoundSignerHandler handler = make_handler(*cfg, std::chrono::system_clock::now());
        return parse_response(
            MemoryService(handler).exchange(allowed_request("POST", "/sign", body)));
    }

    static std::string body_of(ByteView document, const std::string& members) {
        return R"({"document_name": "contrato.pdf", "document_bytes": ")" + b64(document) + "\"" +
               (members.empty() ? "" : ", " + members) + "}";
    }

    long long count() const { return cfg->stats.snapshot().first; }

    std::unique_ptr<AgentState> cfg = make_test_config();
    std::shared_ptr<TestSigner> signer;
    X509Ptr signer_cert;
    ScriptedConfirmer confirmer{true};
    LogCapture logs;
    Files files;
};

std::vector<std::string> keys_of(const bj::object& body) {
    std::vector<std::string> keys;
    for (const auto& member : body) keys.emplace_back(member.key());
    return keys;
}

const std::vector<std::string> ANSWER_KEYS = {
    "signed_bytes",     "signer_certificate",  "signing_time", "certificate_chain",
    "digest_algorithm", "signature_algorithm", "signer_name"};

TEST_F(SignFormatsTest, ADetachedEnvelopeVerifiesAgainstTheDocumentAndNamesItsFormat) {
    const Bytes document = bytes_of("Contrato de prestação de serviços.\n");
    const HttpResponse r = post(body_of(document, R"("format": "cades-detached")"));
    ASSERT_EQ(r.status, 200) << r.body;
    const bj::object body = bj::parse(r.body).as_object();
    std::vector<std::string> keys = ANSWER_KEYS;
    keys.emplace_back("format");
    EXPECT_EQ(keys_of(body), keys);
    EXPECT_EQ(body.at("format").as_string(), "cades-detached");

    const Bytes envelope = unb64(body.at("signed_bytes").as_string());
    EXPECT_FALSE(contains(envelope, document)) << "the document is inside a detached envelope";
    const X509* root = TestPki::shared().root().cert.get();
    VerifyOptions options;
    options.detached_content = document;
    const Verification openssl = verify_with_openssl(envelope, root, options);
    EXPECT_TRUE(openssl.ok) << openssl.detail;
    const Verification gnutls = verify_with_gnutls(envelope, root, options);
    EXPECT_TRUE(gnutls.ok) << gnutls.detail;
    // The signer is the configured certificate.
    const EnvelopeView view = parse_envelope(envelope);
    EXPECT_EQ(CMS_SignerInfo_cert_cmp(view.signer_info, signer_cert.get()), 0);
    EXPECT_EQ(unb64(body.at("signer_certificate").as_string()), cert_to_der(signer_cert.get()));
    // Against other bytes, neither verifier accepts it.
    options.detached_content = bytes_of("Contrato de prestação de serviços!\n");
    EXPECT_FALSE(verify_with_openssl(envelope, root, options).ok);
    EXPECT_FALSE(verify_with_gnutls(envelope, root, options).ok);

    // The openssl command, as a person checks a .p7s kept beside its document.
    const std::string p7s = files.write("contrato.pdf.p7s", envelope);
    const std::string doc = files.write("contrato.pdf", document);
    BioPtr pem(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(pem.get(), root);
    char* pem_text = nullptr;
    const long pem_length = BIO_get_mem_data(pem.get(), &pem_text);
    const std::string ca = files.write("ca.pem", Bytes(pem_text, pem_text + pem_length));
    const CommandOutput verified = run_shell(fmt::format(
        "openssl cms -verify -binary -inform DER -in {} -content {} -CAfile {} -purpose any "
        "-out /dev/null 2>&1",
        shell_quote(p7s), shell_quote(doc), shell_quote(ca)));
    EXPECT_EQ(verified.status, 0) << verified.output;

    const auto request = logs.starting_with("sign.request");
    ASSERT_EQ(request.size(), 1u);
    EXPECT_TRUE(std::regex_search(request[0], std::regex(" doc_bytes=38 format=cades-detached$")))
        << request[0];
    const auto success = logs.starting_with("sign.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_TRUE(std::regex_search(success[0], std::regex("request_id=\\S+ format=cades-detached$")))
        << success[0];
    EXPECT_EQ(confirmer.requests().at(0).format, SignatureFormat::cades_detached);
}

TEST_F(SignFormatsTest, TheAttachedFormatNamedOrNotGivesTheSameEnvelopeShape) {
    const Bytes document = bytes_of("documento");
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "not named");
        logs.clear();
        const HttpResponse r = post(body_of(document, named ? R"("format": "cades")" : ""));
        ASSERT_EQ(r.status, 200) << r.body;
        const bj::object body = bj::parse(r.body).as_object();
        std::vector<std::string> keys = ANSWER_KEYS;
        if (named) keys.emplace_back("format");
        EXPECT_EQ(keys_of(body), keys);
        const Verification openssl = verify_with_openssl(unb64(body.at("signed_bytes").as_string()),
                                                         TestPki::shared().root().cert.get());
        EXPECT_TRUE(openssl.ok) << openssl.detail;
        EXPECT_EQ(openssl.content, document);
        // The log lines name the format only when the request did.
        const auto request = logs.starting_with("sign.request").at(0);
        EXPECT_EQ(request.ends_with(" doc_bytes=9 format=cades"), named) << request;
        EXPECT_EQ(request.ends_with(" doc_bytes=9"), !named) << request;
        EXPECT_EQ(logs.starting_with("sign.success").at(0).ends_with(" format=cades"), named);
    }
}

struct Refusal {
    const char* name;
    std::string body;
    const char* code;
    std::string message;
};

// Every refusal of a PDF or of the members is answered 422 before the user is asked, logged and
// counted as a failure.
TEST_F(SignFormatsTest, RefusalsComeBeforeAnyQuestion) {
    const Bytes plain = bytes_of(one_page_pdf());
    const Bytes empty_field = bytes_of(pdf_with_field(false));
    const std::string p = R"("format": "pades")";
    const auto pades = [&](const Bytes& document, const std::string& members = "") {
        return body_of(document, p + (members.empty() ? "" : ", " + members));
    };
    const std::string box = R"("x": 10, "y": 10, "width": 100, "height": 40)";
    std::string damaged = one_page_pdf();
    damaged.replace(damaged.rfind("startxref\n") + 10, 3, "999");
    const std::string locked = pdf_with_field(
        true,
        "/Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type "
        "/TransformParams /P 1 /V /1.2 >> >>] ");
    const std::string texts_too_long = std::string(201, 'a');
    const Refusal rows[] = {
        {"unknown format", body_of(plain, R"("format": "xades")"), "INVALID_REQUEST",
         std::string(messages::unknown_format)},
        {"format of another type", body_of(plain, R"("format": ["pades"])"), "INVALID_REQUEST",
         std::string(messages::unknown_format)},
        {"reason with the default format", body_of(plain, R"("reason": "Aprovo")"),
         "INVALID_REQUEST", std::string(messages::pdf_members_need_pades)},
        {"certify with the detached format",
         body_of(plain, R"("format": "cades-detached", "certify": false)"), "INVALID_REQUEST",
         std::string(messages::pdf_members_need_pades)},
        {"reason not a text", pades(plain, R"("reason": 5)"), "INVALID_REQUEST",
         std::string(messages::pdf_text_not_string)},
        {"field name not a text", pades(plain, R"("field_name": null)"), "INVALID_REQUEST",
         std::string(messages::pdf_text_not_string)},
        {"location of 201 characters", pades(plain, R"("location": ")" + texts_too_long + "\""),
         "INVALID_REQUEST", std::string(messages::pdf_text_too_long)},
        {"certify not a boolean", pades(plain, R"("certify": "false")"), "INVALID_REQUEST",
         std::string(messages::pdf_certify_not_boolean)},
        {"appearance without a height",
         pades(plain, R"("appearance": {"page": 1, "x": 1, "y": 1, "width": 10})"),
         "INVALID_REQUEST", std::string(messages::pdf_appearance_invalid)},
        {"appearance on page 0", pades(plain, R"("appearance": {"page": 0, )" + box + "}"),
         "INVALID_REQUEST", std::string(messages::pdf_appearance_invalid)},
        {"appearance with a field",
         pades(empty_field,
               R"("field_name": "Assinatura do cliente", "appearance": {"page": 1, )" + box + "}"),
         "INVALID_REQUEST",
         "A aparência da assinatura só vale para um campo novo; não a envie junto com "
         "field_name."},
        {"not a PDF", pades(bytes_of("Contrato em texto puro.")), "INVALID_DOCUMENT",
         std::string(messages::pdf_invalid)},
        {"header after the first 1 024 bytes",
         pades(bytes_of(std::string(1100, ' ') + one_page_pdf())), "INVALID_DOCUMENT",
         std::string(messages::pdf_invalid)},
        {"damaged", pades(bytes_of(damaged)), "INVALID_DOCUMENT",
         std::string(messages::pdf_damaged)},
        {"encrypted with a user password",
         pades(files.qpdf(one_page_pdf(), "--encrypt usuario dono 256 --")), "INVALID_DOCUMENT",
         std::string(messages::pdf_encrypted)},
        {"encrypted with only an owner password",
         pades(files.qpdf(one_page_pdf(), "--encrypt '' dono 256 --")), "INVALID_DOCUMENT",
         std::string(messages::pdf_encrypted)},
        {"certified without changes allowed", pades(bytes_of(locked)), "DOCUMENT_LOCKED",
         std::string(messages::document_locked)},
        {"unknown field", pades(empty_field, R"("field_name": "Outro campo")"), "INVALID_REQUEST",
         std::string(messages::pdf_field_not_found)},
        {"empty field name", pades(empty_field, R"("field_name": " \u200b ")"), "INVALID_REQUEST",
         std::string(messages::pdf_field_not_found)},
        {"signed field",
         pades(bytes_of(pdf_with_field(true)), R"("field_name": "Assinatura do cliente")"),
         "INVALID_REQUEST", std::string(messages::pdf_field_already_signed)},
        {"page that does not exist", pades(plain, R"("appearance": {"page": 2, )" + box + "}"),
         "INVALID_REQUEST", std::string(messages::pdf_page_not_found)},
        {"rectangle outside the page",
         pades(plain,
               R"("appearance": {"page": 1, "x": 500, "y": 10, "width": 200, "height": 40})"),
         "INVALID_REQUEST", std::string(messages::pdf_rectangle_outside_page)},
    };
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        const long long before = count();
        const HttpResponse r = post(row.body);
        EXPECT_EQ(r.status, 422);
        const bj::object body = bj::parse(r.body).as_object();
        EXPECT_EQ(body.at("error").as_string(), row.code);
        EXPECT_EQ(body.at("message").as_string(), row.message);
        EXPECT_TRUE(confirmer.requests().empty()) << "the user was asked";
        EXPECT_EQ(signer->sign_calls, 0);
        EXPECT_EQ(count(), before + 1);
        EXPECT_FALSE(cfg->stats.snapshot().second->ok);
        EXPECT_EQ(logs.starting_with("sign.error"),
                  std::vector<std::string>{fmt::format("sign.error code={} request_id={}", row.code,
                                                       body.at("request_id").as_string().c_str())});
    }
}

// pdfsig's report on one file: every signature's validation line, and whether the last covers
// the whole document.
struct PdfsigReport {
    std::string output;
    int valid = 0;
    bool whole_document = false;
};

PdfsigReport pdfsig(const std::string& path) {
    const CommandOutput run = run_shell("pdfsig -nocert " + shell_quote(path) + " 2>&1");
    PdfsigReport report{run.output};
    for (std::size_t at = 0; (at = run.output.find("Signature is Valid", at)) != std::string::npos;
         ++at) {
        ++report.valid;
    }
    report.whole_document = run.output.find("Total document signed") != std::string::npos;
    return report;
}

// The signature dictionaries of a PDF as qpdf's JSON shows them (text strings as "u:<text>").
std::vector<bj::object> signature_dictionaries(Files& files, const Bytes& pdf) {
    const std::string path = files.write("lido.pdf", pdf);
    const CommandOutput run =
        run_shell("qpdf --json=2 --json-key=qpdf " + shell_quote(path) + " 2>/dev/null");
    EXPECT_EQ(run.status, 0) << run.output.substr(0, 400);
    std::vector<bj::object> found;
    const bj::value json = bj::parse(run.output);
    for (const auto& [key, object] : json.at("qpdf").at(1).as_object()) {
        const bj::value* value = object.as_object().if_contains("value");
        if (value && value->is_object() && value->as_object().contains("/Type") &&
            value->as_object().at("/Type") == "/Sig") {
            found.push_back(value->as_object());
        }
    }
    return found;
}

TEST_F(SignFormatsTest, APdfIsSignedInPlaceWithTheWordsTheDialogShowed) {
    const Bytes original = bytes_of(one_page_pdf());
    const HttpResponse r = post(body_of(
        original,
        R"("format": "pades", "reason": "Aprovação\tdo contrato", "location": "Sao Paulo", )"
        R"("appearance": {"page": 1, "x": 36, "y": 36, "width": 220, "height": 60})"));
    ASSERT_EQ(r.status, 200) << r.body;
    const bj::object body = bj::parse(r.body).as_object();
    std::vector<std::string> keys = ANSWER_KEYS;
    keys.emplace_back("format");
    EXPECT_EQ(keys_of(body), keys);
    EXPECT_EQ(body.at("format").as_string(), "pades");
    // /M has whole seconds: the answer's instant has no fraction.
    EXPECT_TRUE(std::regex_match(std::string(body.at("signing_time").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")))
        << body.at("signing_time").as_string();

    const Bytes signed_pdf = unb64(body.at("signed_bytes").as_string());
    ASSERT_GT(signed_pdf.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), signed_pdf.begin()))
        << "the original is not a prefix of the signed file";
    const PdfsigReport report = pdfsig(files.write("assinado.pdf", signed_pdf));
    EXPECT_EQ(report.valid, 1) << report.output;
    EXPECT_TRUE(report.whole_document) << report.output;
    // The words as qpdf reads them back from the signature dictionary, decoded from PDF text.
    const std::vector<bj::object> signatures = signature_dictionaries(files, signed_pdf);
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_EQ(signatures[0].at("/Reason").as_string(), "u:Aprovação do contrato");
    EXPECT_EQ(signatures[0].at("/Location").as_string(), "u:Sao Paulo");

    // The dialog was shown what the PDF carries: cleaned words, the pages and the visible mark.
    const auto asked = confirmer.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].format, SignatureFormat::pades);
    EXPECT_EQ(asked[0].page_count, 1);
    EXPECT_EQ(asked[0].reason, "Aprovação do contrato");
    EXPECT_EQ(asked[0].location, "Sao Paulo");
    EXPECT_TRUE(asked[0].visible_mark);
    EXPECT_EQ(*asked[0].document, original);

    EXPECT_EQ(signer->sign_calls, 1);
    EXPECT_TRUE(cfg->stats.snapshot().second->ok);
    EXPECT_TRUE(logs.starting_with("sign.success").at(0).ends_with(" format=pades"));
}

TEST_F(SignFormatsTest, AnEmptyFieldIsSignedAndASecondSignatureKeepsTheFirstValid) {
    const Bytes original = bytes_of(pdf_with_field(false));
    HttpResponse r = post(body_of(
        original, R"("format": "pades", "field_name": "Assinatura do cliente", "reason": "A")"));
    ASSERT_EQ(r.status, 200) << r.body;
    const Bytes first = unb64(bj::parse(r.body).at("signed_bytes").as_string());
    PdfsigReport report = pdfsig(files.write("primeira.pdf", first));
    EXPECT_EQ(report.valid, 1) << report.output;
    EXPECT_EQ(confirmer.requests().at(0).page_count, 1);
    EXPECT_FALSE(confirmer.requests().at(0).visible_mark);

    // The same field again: signed now.
    r = post(body_of(first, R"("format": "pades", "field_name": "Assinatura do cliente")"));
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(bj::parse(r.body).at("message").as_string(), messages::pdf_field_already_signed);

    r = post(body_of(first, R"("format": "pades", "location": "Rio de Janeiro")"));
    ASSERT_EQ(r.status, 200) << r.body;
    const Bytes second = unb64(bj::parse(r.body).at("signed_bytes").as_string());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
    report = pdfsig(files.write("segunda.pdf", second));
    EXPECT_EQ(report.valid, 2) << report.output;
    EXPECT_TRUE(report.whole_document) << report.output;
}

}  // namespace
