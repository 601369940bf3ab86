// POST /sign over real sockets: every condition of the endpoint, the statistics, the log lines and
// their order, and real envelopes checked by OpenSSL's CMS verifier.

#include "core/errors.hpp"
#include "core/time_text.hpp"
#include "crypto/certificate.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "server/base64.hpp"
#include "server/handler.hpp"

#include "server_test_support.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/x509_vfy.h>
#include <boost/json/parse.hpp>

#include <condition_variable>
#include <functional>
#include <regex>

using namespace quorvel;
using namespace quorvel::test;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

const std::regex UUID_V4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
constexpr const char* DASH = "\u2014";

using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslDeleter<CMS_ContentInfo_free>>;

// OpenSSL's own verdict on an envelope, with the root of the test PKI as the only trust anchor;
// returns the signed content, or nullopt when the envelope does not verify.
std::optional<Bytes> cms_verified_content(const Bytes& envelope, const TestPki& pki) {
    BioPtr in(BIO_new_mem_buf(envelope.data(), static_cast<int>(envelope.size())));
    CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
    if (!cms) return std::nullopt;
    StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), pki.root().cert.get());
    X509_STORE_add_cert(store.get(), pki.intermediate().cert.get());
    BioPtr out(BIO_new(BIO_s_mem()));
    if (CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY) != 1) {
        return std::nullopt;
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    return Bytes(data, data + len);
}

std::string b64(ByteView bytes) {
    return base64::encode(bytes);
}

Bytes unb64(std::string_view text) {
    Bytes out;
    EXPECT_TRUE(base64::decode_strict(text, out)) << text.substr(0, 40);
    return out;
}

Bytes sample_document(std::size_t size) {
    Bytes doc(size);
    for (std::size_t i = 0; i < size; ++i)
        doc[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
    return doc;
}

std::string sign_body(std::string_view document_b64,
                      std::optional<std::string> name_json = std::nullopt) {
    std::string body = "{";
    if (name_json) body += "\"document_name\": " + *name_json + ", ";
    body += "\"document_bytes\": \"";
    body.append(document_b64);
    body += "\"}";
    return body;
}

std::string sign_request(std::string_view body) {
    return allowed_request("POST", "/sign", body);
}

class SignTest : public ::testing::Test {
protected:
    void SetUp() override { confirmer.install(*cfg); }

    // Makes an A1 signer from a fresh PKCS#12 file of the test PKI and makes it the active one.
    std::shared_ptr<Signer> use_a1(KeyType key, const std::string& cn = "Assinante Ação") {
        const auto& pki = TestPki::shared();
        const Issued issued = pki.issue(key, CertOptions::with_cn(cn));
        const auto path = a1_path(key);
        write_pkcs12(path, issued, pki);
        auto signer = std::make_shared<Pkcs12Signer>(path.string(), "senha-de-teste");
        cfg->set_active_signer(signer);
        return signer;
    }

    // Where use_a1 writes the file of a key type.
    std::filesystem::path a1_path(KeyType key) const {
        return dir / ("signer-" + key_type_test_name(key) + ".p12");
    }

    std::shared_ptr<TestSigner> use_fake(bool with_chain = true) {
        const auto& pki = TestPki::shared();
        Issued issued = pki.issue(KeyType::P256, CertOptions::with_cn("Assinante Falso"));
        auto signer =
            std::make_shared<TestSigner>(std::move(issued.cert), std::move(issued.key),
                                         with_chain ? pki.chain() : std::vector<X509Ptr>{});
        cfg->set_active_signer(signer);
        return signer;
    }

    HttpResponse post(const std::string& request) { return http_exchange(server->port(), request); }

    long long count() const { return cfg->stats.snapshot().first; }
    std::optional<LastSign> last() const { return cfg->stats.snapshot().second; }

    TempDir dir;
    std::unique_ptr<AgentState> cfg = make_test_config();
    ScriptedConfirmer confirmer{true};
    LogCapture logs;
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(*cfg);
};

// The error envelope: exactly "error", "message", "request_id" (a UUID v4), in this order.
std::string expect_error_body(const HttpResponse& r, const std::string& code,
                              const std::string& message) {
    const std::regex shape(
        R"re(\{"error": "([A-Z_]+)", "message": "(.*)", "request_id": "([^"]*)"\})re");
    std::smatch m;
    if (!std::regex_match(r.body, m, shape)) {
        ADD_FAILURE() << "not an error envelope: " << r.body;
        return {};
    }
    EXPECT_EQ(m[1], code);
    EXPECT_EQ(m[2], message);
    const std::string id = m[3];
    EXPECT_TRUE(std::regex_match(id, UUID_V4)) << id;
    return id;
}

struct ConditionRow {
    const char* name;
    std::string request;
    int status;
    const char* code;
    const char* message;
    bool recorded;              // a failure of the error family is recorded in the statistics
    const char* recorded_name;  // the name it is recorded with
};

TEST_F(SignTest, EveryConditionGetsItsStatusCodeAndMessage) {
    use_a1(KeyType::P256);
    const std::string valid_doc = b64(as_bytes("conteúdo"));
    const std::string o = std::string("Origin: ") + TEST_ORIGIN + "\r\n";
    const auto with_length = [&](const std::string& length, const std::string& body) {
        return "POST /sign HTTP/1.0\r\n" + o + "Content-Length: " + length + "\r\n\r\n" + body;
    };
    const std::string invalid_document = "Documento inválido ou vazio.";
    const std::string large_doc = b64(sample_document(3 * 1024 * 1024));
    const std::vector<ConditionRow> rows = {
        {"length not a number", with_length("12a", "{}"), 422, "INVALID_REQUEST",
         "Content-Length inválido.", true, DASH},
        {"length absent", "POST /sign HTTP/1.0\r\n" + o + "\r\n" + sign_body(valid_doc), 422,
         "INVALID_DOCUMENT", invalid_document.c_str(), true, DASH},
        {"length zero", with_length("0", ""), 422, "INVALID_DOCUMENT", invalid_document.c_str(),
         true, DASH},
        {"length negative", with_length("-4", "{}"), 422, "INVALID_DOCUMENT",
         invalid_document.c_str(), true, DASH},
        {"length above the limit", with_length("52428801", ""), 422, "INVALID_REQUEST",
         "Corpo da requisição excede o limite de 50 MB.", true, DASH},
        {"not JSON", sign_request("{\"document_name\": \"a.pdf\", "), 422, "INVALID_REQUEST",
         "Body não é JSON válido.", true, DASH},
        {"byte-order mark", sign_request("\xEF\xBB\xBF" + sign_body(valid_doc, "\"a.pdf\"")), 422,
         "INVALID_REQUEST", "Body não é JSON válido.", true, DASH},
        {"not UTF-8", sign_request(sign_body(valid_doc, "\"caf\xE9\"")), 500, "INTERNAL_ERROR",
         "Erro interno.", false, nullptr},
        // Bodies that the service reads in many pieces: the verdict still covers the whole text.
        {"JSON broken early, not UTF-8 megabytes later",
         sign_request("{\"document_name\": x, \"document_bytes\": \"" + large_doc + "\xE9\"}"), 500,
         "INTERNAL_ERROR", "Erro interno.", false, nullptr},
        {"JSON broken after megabytes of document", sign_request(sign_body(large_doc) + " x"), 422,
         "INVALID_REQUEST", "Body não é JSON válido.", true, DASH},
        {"document invalid megabytes in", sign_request(sign_body(large_doc + "*" + large_doc)), 422,
         "INVALID_DOCUMENT", invalid_document.c_str(), true, DASH},
        {"JSON array", sign_request("[" + sign_body(valid_doc) + "]"), 500, "INTERNAL_ERROR",
         "Erro interno.", false, nullptr},
        {"JSON string", sign_request("\"" + valid_doc + "\""), 500, "INTERNAL_ERROR",
         "Erro interno.", false, nullptr},
        {"document absent", sign_request(R"({"document_name": "a.pdf"})"), 422, "INVALID_DOCUMENT",
         invalid_document.c_str(), true, "a.pdf"},
        {"document empty", sign_request(sign_body("", "\"a.pdf\"")), 422, "INVALID_DOCUMENT",
         invalid_document.c_str(), true, "a.pdf"},
        {"document null", sign_request(R"({"document_bytes": null})"), 422, "INVALID_DOCUMENT",
         invalid_document.c_str(), true, DASH},
        {"document false", sign_request(R"({"document_bytes": false})"), 422, "INVALID_DOCUMENT",
         invalid_document.c_str(), true, DASH},
        {"document a number", sign_request(R"({"document_bytes": 7, "document_name": 7})"), 422,
         "INVALID_DOCUMENT", invalid_document.c_str(), true, "7"},
        {"document split by a line break", sign_request(sign_body("Y29udGV\\n1ZG8=")), 422,
         "INVALID_DOCUMENT", invalid_document.c_str(), true, DASH},
        {"document without padding", sign_request(sign_body("aGVsbG8")), 422, "INVALID_DOCUMENT",
         invalid_document.c_str(), true, DASH},
        {"document with a blank", sign_request(sign_body("aGVs bG8=")), 422, "INVALID_DOCUMENT",
         invalid_document.c_str(), true, DASH},
        {"declined", sign_request(sign_body(valid_doc, "\"a.pdf\"")), 403, "SIGNATURE_DECLINED",
         "Assinatura recusada ou não confirmada pelo utilizador.", true, "a.pdf"},
    };
    confirmer.set_answer(false);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs.clear();
        const long long before = count();
        const auto asked_before = confirmer.asked().size();
        const HttpResponse r = post(row.request);
        EXPECT_EQ(r.status, row.status);
        const std::string id = expect_error_body(r, row.code, row.message);
        // Only the declined row gets as far as asking the user.
        EXPECT_EQ(confirmer.asked().size() - asked_before, row.status == 403 ? 1u : 0u);
        if (row.recorded) {
            EXPECT_EQ(count(), before + 1);
            ASSERT_TRUE(last().has_value());
            EXPECT_EQ(last()->name, row.recorded_name);
            EXPECT_FALSE(last()->ok);
            EXPECT_TRUE(
                std::regex_match(last()->time, std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)"
                                                          R"( \(hora local, UTC[+-]\d\d:\d\d\))")));
            EXPECT_EQ(logs.starting_with("sign.error"),
                      std::vector<std::string>{"sign.error code=" + std::string(row.code) +
                                               " request_id=" + id});
        } else {
            EXPECT_EQ(count(), before);
            const auto lines = logs.starting_with("sign.unexpected_error");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("sign.unexpected_error request_id=" + id + "\n", 0), 0u)
                << lines[0];
        }
        EXPECT_TRUE(logs.starting_with("sign.success").empty());
    }
}

class SignSuccess : public SignTest, public ::testing::WithParamInterface<KeyType> {};

TEST_P(SignSuccess, ConfirmedRequestGetsTheSevenMembersAndAVerifiableEnvelope) {
    const auto signer = use_a1(GetParam());
    const Bytes document = sample_document(1024);
    const HttpResponse r = post(sign_request(sign_body(b64(document), "\"contrato.pdf\"")));
    ASSERT_EQ(r.status, 200) << r.body;

    const bj::object body = bj::parse(r.body).as_object();
    std::vector<std::string> keys;
    for (const auto& m : body) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"signed_bytes", "signer_certificate", "signing_time",
                                              "certificate_chain", "digest_algorithm",
                                              "signature_algorithm", "signer_name"}));
    const auto& pki = TestPki::shared();
    const auto content = cms_verified_content(unb64(body.at("signed_bytes").as_string()), pki);
    ASSERT_TRUE(content.has_value()) << "OpenSSL does not verify the envelope";
    EXPECT_EQ(*content, document);
    EXPECT_EQ(unb64(body.at("signer_certificate").as_string()), cert_to_der(signer->certificate()));
    const auto& chain = body.at("certificate_chain").as_array();
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(unb64(chain[0].as_string()), cert_to_der(pki.intermediate().cert.get()));
    EXPECT_EQ(unb64(chain[1].as_string()), cert_to_der(pki.root().cert.get()));
    EXPECT_EQ(body.at("digest_algorithm").as_string(), "SHA-256");
    EXPECT_EQ(body.at("signature_algorithm").as_string(),
              GetParam() == KeyType::P256 ? "ECDSA-SHA256" : "RSA-SHA256");
    EXPECT_EQ(body.at("signer_name").as_string(), "Assinante Ação");

    const std::string signing_time(body.at("signing_time").as_string());
    std::smatch t;
    ASSERT_TRUE(std::regex_match(
        signing_time, t,
        std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d:\d\d:\d\d)(\.(\d{6}))?\+00:00)")))
        << signing_time;
    EXPECT_NE(t[6], "000000");  // zero microseconds are left out altogether

    // Statistics: the display name and the signing instant on the local clock, as failures are.
    EXPECT_EQ(count(), 1);
    ASSERT_TRUE(last().has_value());
    EXPECT_EQ(last()->name, "contrato.pdf");
    EXPECT_TRUE(last()->ok);
    using namespace std::chrono;
    const auto day = year{std::stoi(t[1])} / std::stoi(t[2]) / std::stoi(t[3]);
    const sys_seconds signing_second = sys_days{day} +
                                       hours{std::stoi(signing_time.substr(11, 2))} +
                                       minutes{std::stoi(signing_time.substr(14, 2))} +
                                       seconds{std::stoi(signing_time.substr(17, 2))};
    EXPECT_EQ(last()->time, stats_local_text(signing_second));
    EXPECT_EQ(confirmer.asked(), std::vector<std::string>{"contrato.pdf"});

    // The log lines, in order; one request identifier throughout, none in the answer.
    const auto lines = logs.messages(HANDLER_LOGGER);
    ASSERT_EQ(lines.size(), 4u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        lines[0], m,
        std::regex(R"(sign\.request request_id=(\S+) document=contrato\.pdf doc_bytes=1024)")))
        << lines[0];
    const std::string id = m[1];
    EXPECT_TRUE(std::regex_match(id, UUID_V4));
    EXPECT_EQ(lines[1],
              "sign.success document=contrato.pdf signer=Assinante Ação request_id=" + id);
    EXPECT_EQ(lines[2],
              fmt::format("http.response summary=sign_ok status=200 json_bytes={} "
                          "signed_b64_len={} request_id={}",
                          r.body.size(), body.at("signed_bytes").as_string().size(), DASH));
    EXPECT_EQ(lines[3], "http.access POST /sign HTTP/1.0 status=200 size=-");
    EXPECT_EQ(r.body.find("request_id"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, SignSuccess, ::testing::Values(KeyType::Rsa2048, KeyType::P256),
                         [](const auto& param_info) {
                             return key_type_test_name(param_info.param);
                         });

TEST_F(SignTest, DeclinedRequestIsLoggedRecordedAndAnswered403) {
    use_a1(KeyType::P256);
    confirmer.set_answer(false);
    const HttpResponse r = post(sign_request(sign_body(b64(as_bytes("x")))));
    const std::string id = expect_error_body(
        r, "SIGNATURE_DECLINED", "Assinatura recusada ou não confirmada pelo utilizador.");
    const auto lines = logs.messages(HANDLER_LOGGER);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "sign.request request_id=" + id + " document=documento doc_bytes=1");
    EXPECT_EQ(lines[1], "sign.declined request_id=" + id);
    EXPECT_EQ(lines[2], "sign.error code=SIGNATURE_DECLINED request_id=" + id);
    EXPECT_EQ(lines[3],
              "http.response summary=api_error status=403 error=SIGNATURE_DECLINED request_id=" +
                  id + " message=Assinatura recusada ou não confirmada pelo utilizador.");
    EXPECT_EQ(lines[4], "http.access POST /sign HTTP/1.0 status=403 size=-");
    // The dialog was asked with the default name; the failure is recorded without one.
    EXPECT_EQ(confirmer.asked(), std::vector<std::string>{"documento"});
    EXPECT_EQ(last()->name, DASH);
}

TEST_F(SignTest, WithoutAConfirmerEveryRequestIsDeclined) {
    use_a1(KeyType::P256);
    cfg->set_confirm_callback(nullptr);
    const HttpResponse r = post(sign_request(sign_body(b64(as_bytes("x")))));
    expect_error_body(r, "SIGNATURE_DECLINED",
                      "Assinatura recusada ou não confirmada pelo utilizador.");
}

TEST_F(SignTest, WithoutASignerTheUserIsNotAsked) {
    const HttpResponse r = post(sign_request(sign_body(b64(as_bytes("x")), "\"a.pdf\"")));
    EXPECT_EQ(r.status, 503);
    expect_error_body(
        r, "CERTIFICATE_NOT_CONFIGURED",
        "Nenhum certificado configurado. Abra o quorvel e configure o certificado (A1 ou A3).");
    EXPECT_TRUE(confirmer.asked().empty());
    EXPECT_EQ(last()->name, "a.pdf");
    EXPECT_FALSE(last()->ok);
}

TEST_F(SignTest, SignerFailuresOfTheFamilyPassThroughAndOthersBecome500) {
    const auto signer = use_fake();
    // Of the error family: its own status, code and message, and a failure record.
    signer->on_sign = [] { throw TokenPinIncorrectError(); };
    HttpResponse r = post(sign_request(sign_body(b64(as_bytes("x")), "\"a.pdf\"")));
    EXPECT_EQ(r.status, 422);
    expect_error_body(r, "TOKEN_PIN_INCORRECT", "PIN do token incorreto.");
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(last()->name, "a.pdf");

    // Anything else: the plain 500, logged with its trace at ERROR, and nothing recorded.
    logs.clear();
    signer->on_sign = [] { throw std::logic_error("token driver exploded"); };
    r = post(sign_request(sign_body(b64(as_bytes("x")), "\"b.pdf\"")));
    const std::string id = expect_error_body(r, "INTERNAL_ERROR", "Erro interno.");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(count(), 1);
    bool found = false;
    for (const auto& rec : logs.records()) {
        if (rec.message.rfind("sign.unexpected_error request_id=" + id, 0) == 0) {
            found = true;
            EXPECT_EQ(rec.level, spdlog::level::err);
            EXPECT_NE(rec.message.find("std::logic_error: token driver exploded"),
                      std::string::npos)
                << rec.message;
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(signer->sign_calls, 2);
}

// A signature that is not the named certificate's key's is an ordinary signing failure: 500
// SIGN_FAILED with the signer's message, recorded as a failure, and no envelope.
TEST_F(SignTest, ASignatureNotMadeByTheCertificatesKeyIsAnsweredAsAFailure) {
    const std::string file_changed =
        "O arquivo do certificado foi alterado desde que foi carregado. Carregue o certificado "
        "novamente.";
    struct Case {
        const char* name;
        std::function<void()> arrange;  // makes the active signer and spoils what it signs with
        std::string message;
        const char* logged;  // the signer's own warning, when it has one
    };
    const Case cases[] = {
        {"an A1 file replaced by another identity's with the same password",
         [&] {
             use_a1(KeyType::P256);
             write_pkcs12(a1_path(KeyType::P256),
                          TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Outro")),
                          TestPki::shared());
         },
         file_changed, "a1_loader.file_changed path="},
        {"a signer answering with bytes its certificate does not verify",
         [&] { use_fake()->fixed_signature = Bytes(72, 0x30); },
         "Falha ao realizar a assinatura digital.",
         "cades_sign.signature_refused reason=not_the_certificate_key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        logs.clear();
        const long long before = count();
        const auto asked_before = confirmer.asked().size();
        const HttpResponse r = post(sign_request(sign_body(b64(as_bytes("x")), "\"a.pdf\"")));
        EXPECT_EQ(r.status, 500);
        const std::string id = expect_error_body(r, "SIGN_FAILED", c.message);
        EXPECT_EQ(confirmer.asked().size(), asked_before + 1);
        EXPECT_EQ(count(), before + 1);
        ASSERT_TRUE(last().has_value());
        EXPECT_EQ(last()->name, "a.pdf");
        EXPECT_FALSE(last()->ok);
        EXPECT_EQ(logs.starting_with("sign.error"),
                  std::vector<std::string>{"sign.error code=SIGN_FAILED request_id=" + id});
        EXPECT_TRUE(logs.starting_with("sign.success").empty());
        EXPECT_EQ(logs.starting_with(c.logged).size(), 1u);
    }
}

TEST_F(SignTest, DocumentNameIsDefaultedConvertedSanitisedAndCut) {
    use_fake();
    // A line break, a tab and 300 characters in all; the shown name keeps the first 200.
    std::string long_name_json = "\"linha\\nquebrada\\t";
    std::string expected_long = "linha quebrada ";
    for (int i = 0; i < 285; ++i) long_name_json += "ç";
    for (int i = 0; i < 185; ++i) expected_long += "ç";
    long_name_json += "\"";

    struct Case {
        const char* name;
        std::optional<std::string> name_json;
        std::string shown;
    };
    const Case cases[] = {
        {"absent", std::nullopt, "documento"},
        {"number", "42", "42"},
        {"string", "\"Relatório 2025.pdf\"", "Relatório 2025.pdf"},
        {"control characters and 300 characters", long_name_json, expected_long},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        const auto asked_before = confirmer.asked().size();
        const HttpResponse r = post(sign_request(sign_body(b64(as_bytes("doc")), c.name_json)));
        EXPECT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(confirmer.asked().size(), asked_before + 1);
        EXPECT_EQ(confirmer.asked().back(), c.shown);
        EXPECT_EQ(last()->name, c.shown);
        EXPECT_EQ(
            logs.starting_with("sign.request").at(0).find("document=" + c.shown + " doc_bytes=3"),
            std::string("sign.request request_id=").size() + 36 + 1);
    }
}

TEST_F(SignTest, AnEmptyChainIsAnEmptyArray) {
    use_fake(false);
    const HttpResponse r = post(sign_request(sign_body(b64(as_bytes("doc")))));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("certificate_chain": [], "digest_algorithm": "SHA-256")"),
              std::string::npos);
}

TEST_F(SignTest, ABodyCutShortByTheClientIsParsedAsItIs) {
    use_fake();
    const std::string complete = sign_body(b64(as_bytes("doc")));
    RawClient client("127.0.0.1", server->port());
    client.send(std::string("POST /sign HTTP/1.0\r\nOrigin: ") + TEST_ORIGIN +
                "\r\nContent-Length: " + std::to_string(complete.size() + 100) + "\r\n\r\n" +
                complete.substr(0, 20));
    client.shutdown_write();
    const HttpResponse r = client.read_response();
    EXPECT_EQ(r.status, 422) << r.body;
    expect_error_body(r, "INVALID_REQUEST", "Body não é JSON válido.");
}

TEST_F(SignTest, AClientThatHalfClosesWhileTheUserIsAskedHasAbandonedItsRequest) {
    // Browsers never half-close: a client whose stream ends while its request waits has gone
    // away, even when the body it sent was whole.
    const auto signer = use_fake();
    std::promise<std::shared_ptr<PendingConfirmation>> asked;
    cfg->set_confirm_callback(
        [&](const std::shared_ptr<PendingConfirmation>& pending) { asked.set_value(pending); });
    const std::string complete = sign_body(b64(as_bytes("doc")));
    RawClient client("127.0.0.1", server->port());
    client.send(std::string("POST /sign HTTP/1.0\r\nOrigin: ") + TEST_ORIGIN +
                "\r\nContent-Length: " + std::to_string(complete.size() + 100) + "\r\n\r\n" +
                complete);
    client.shutdown_write();
    auto question = asked.get_future();
    ASSERT_EQ(question.wait_for(20s), std::future_status::ready);
    const auto pending = question.get();
    ASSERT_TRUE(eventually([&] { return pending->settled(); }));
    EXPECT_EQ(pending->outcome(), ConfirmationOutcome::abandoned);
    // A yes that comes too late signs nothing.
    EXPECT_FALSE(pending->settle(ConfirmationOutcome::approved));
    const HttpResponse r = client.read_response();
    EXPECT_EQ(r.raw, "");
    EXPECT_EQ(signer->sign_calls, 0);
    ASSERT_TRUE(eventually([&] { return count() == 1; }));
    EXPECT_FALSE(last()->ok);
    const auto abandoned = logs.starting_with("sign.abandoned request_id=");
    EXPECT_EQ(abandoned.size(), 1u);
}

TEST_F(SignTest, SignsADocumentOfThirtySevenAndAHalfMebibytes) {
    use_a1(KeyType::Rsa2048);
    // The largest document whose request still fits the 50 MiB body limit.
    const Bytes document = sample_document(39321600 - 30);
    const std::string body = sign_body(b64(document));
    ASSERT_LE(body.size(), static_cast<std::size_t>(MAX_BODY_BYTES));
    const HttpResponse r = post(sign_request(body));
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    const bj::value answer = bj::parse(r.body);
    const auto content =
        cms_verified_content(unb64(answer.at("signed_bytes").as_string()), TestPki::shared());
    ASSERT_TRUE(content.has_value()) << "OpenSSL does not verify the envelope";
    EXPECT_TRUE(*content == document);
    EXPECT_EQ(logs.starting_with("sign.request").at(0).substr(61),
              "document=documento doc_bytes=39321570");
}

TEST_F(SignTest, OtherRequestsAreAnsweredWhileTheUserIsAsked) {
    use_fake();
    // The question stays open until the test answers it.
    std::promise<std::shared_ptr<PendingConfirmation>> asked;
    cfg->set_confirm_callback(
        [&](const std::shared_ptr<PendingConfirmation>& pending) { asked.set_value(pending); });
    RawClient sign_client("127.0.0.1", server->port());
    sign_client.send(sign_request(sign_body(b64(as_bytes("doc")))));
    auto question = asked.get_future();
    ASSERT_EQ(question.wait_for(20s), std::future_status::ready);

    const HttpResponse health = http_exchange(server->port(), allowed_request("GET", "/health"));
    EXPECT_EQ(health.status, 200);
    EXPECT_FALSE(sign_client.readable_within(100ms));  // still waiting for the user

    question.get()->settle(ConfirmationOutcome::approved);
    EXPECT_EQ(sign_client.read_response().status, 200);
    const auto access = logs.starting_with("http.access");
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access[0], "http.access GET /health HTTP/1.0 status=200 size=-");
    EXPECT_EQ(access[1], "http.access POST /sign HTTP/1.0 status=200 size=-");
}

}  // namespace
