// The service with the user's set of certificates, over real sockets: POST /sign with a named
// certificate or with the one the user chooses, every envelope verified by OpenSSL and GnuTLS
// with the signer it must carry, and GET /certificates before and after the page may list them.

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "crypto/certificate.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "server/base64.hpp"
#include "server/handler.hpp"
#include "server/memory_service.hpp"

#include "crypto_test_helpers.hpp"
#include "server_test_support.hpp"
#include "support/test_pki.hpp"
#include "test_catalog.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <functional>
#include <optional>
#include <regex>

using namespace quorvel;
using namespace quorvel::test;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* PASSWORD = "senha-de-teste";

// The user in the dialog: records every question, answers each signature question as `choose`
// says (an id approved with approve_with, "" for a plain yes, nullopt for "Não"), and leaves the
// listing questions open for the test.
class ScriptedChooser {
public:
    using Choice = std::function<std::optional<std::string>(const ConfirmationRequest&)>;

    void install(AgentState& cfg) {
        cfg.set_confirm_callback([this](const std::shared_ptr<PendingConfirmation>& pending) {
            Choice choose;
            {
                std::lock_guard lock(mutex_);
                asked_.push_back(pending);
                choose = choose_;
            }
            if (pending->request().kind != ConfirmationKind::signature) {
                return;
            }
            const std::optional<std::string> choice = choose(pending->request());
            if (!choice) {
                pending->settle(ConfirmationOutcome::declined);
            } else if (choice->empty()) {
                pending->settle(ConfirmationOutcome::approved);
            } else {
                pending->approve_with(*choice);
            }
        });
    }
    void set_choice(Choice choose) {
        std::lock_guard lock(mutex_);
        choose_ = std::move(choose);
    }
    std::vector<std::shared_ptr<PendingConfirmation>> asked(ConfirmationKind kind) const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<PendingConfirmation>> out;
        for (const auto& pending : asked_) {
            if (pending->request().kind == kind) out.push_back(pending);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<PendingConfirmation>> asked_;
    Choice choose_ = [](const ConfirmationRequest& request) { return request.preselected_id; };
};

Bytes unb64(std::string_view text) {
    Bytes out;
    EXPECT_TRUE(base64::decode_strict(text, out)) << text.substr(0, 40);
    return out;
}

std::string sign_request(std::string_view document,
                         std::optional<std::string> certificate_id_json) {
    std::string body = "{";
    if (certificate_id_json) body += "\"certificate_id\": " + *certificate_id_json + ", ";
    body += "\"document_name\": \"contrato.pdf\", \"document_bytes\": \"" +
            base64::encode(as_bytes(document)) + "\"}";
    return allowed_request("POST", "/sign", body);
}

std::string json_text(const std::string& id) {
    return "\"" + id + "\"";
}

std::vector<std::string> ids_of(const std::vector<CertificateEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.id);
    return ids;
}

// The error envelope's code and message.
void expect_error(const HttpResponse& r, int status, const std::string& code,
                  const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    const bj::value body = bj::parse(r.body);
    EXPECT_EQ(body.at("error").as_string(), code);
    EXPECT_EQ(body.at("message").as_string(), message);
}

class CertificateSetTest : public ::testing::Test {
protected:
    CertificateSetTest() {
        const TestPki& pki = TestPki::shared();
        ec = pki.issue(KeyType::P256, CertOptions::with_cn("Elisa Curva"));
        rsa = pki.issue(KeyType::Rsa2048, CertOptions::with_cn("Rui Primo"));
        write_pkcs12(dir / "ec.p12", ec, pki);
        write_pkcs12(dir / "rsa.p12", rsa, pki);
        ec_signer = std::make_shared<Pkcs12Signer>((dir / "ec.p12").string(), PASSWORD);
        rsa_signer = std::make_shared<Pkcs12Signer>((dir / "rsa.p12").string(), PASSWORD);
        ec_id = to_hex(sha256(ec.cert_der()));
        rsa_id = to_hex(sha256(rsa.cert_der()));

        cfg->set_active_signer(ec_signer);
        catalog->add(entry_of(ec.cert.get(), CertificateKind::pkcs12_file, true), ec_signer);
        catalog->add(entry_of(rsa.cert.get(), CertificateKind::pkcs12_file), rsa_signer);
        cfg->set_certificate_catalog(catalog);
        chooser.install(*cfg);
    }

    // A certificate that ended on 05/03/2024, and one whose file changed on disk.
    std::string add_expired() {
        CertOptions options = CertOptions::with_cn("Vencido");
        options.not_before_at = std::chrono::sys_days{std::chrono::year{2023} / 3 / 5};
        options.not_after_at = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                               std::chrono::hours{23} + std::chrono::minutes{59};
        Issued expired = TestPki::shared().issue(KeyType::P256, options);
        CertificateEntry entry = entry_of(expired.cert.get(), CertificateKind::pkcs12_file);
        const std::string id = entry.id;
        catalog->add(std::move(entry), std::make_shared<TestSigner>(std::move(expired)));
        return id;
    }
    std::string add_changed() {
        const Issued changed =
            TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Alterado"));
        CertificateEntry entry = entry_of(changed.cert.get(), CertificateKind::pkcs12_file);
        entry.access = CertificateAccess::changed;
        catalog->add(entry);
        return entry.id;
    }

    HttpResponse post(const std::string& request) { return http_exchange(server->port(), request); }
    HttpResponse get_certificates() {
        return http_exchange(server->port(), allowed_request("GET", "/certificates"));
    }

    // The answer's envelope: signed by `cert`, over `document`, verified by both verifiers.
    void expect_signed_by(const HttpResponse& r, const X509* cert, const std::string& id,
                          std::string_view document) {
        ASSERT_EQ(r.status, 200) << r.body;
        const bj::object body = bj::parse(r.body).as_object();
        std::vector<std::string> keys;
        for (const auto& m : body) keys.emplace_back(m.key());
        EXPECT_EQ(keys,
                  (std::vector<std::string>{
                      "signed_bytes", "signer_certificate", "signing_time", "certificate_chain",
                      "digest_algorithm", "signature_algorithm", "signer_name", "certificate_id"}));
        EXPECT_EQ(body.at("certificate_id").as_string(), id);
        EXPECT_EQ(unb64(body.at("signer_certificate").as_string()), cert_to_der(cert));
        const Bytes envelope = unb64(body.at("signed_bytes").as_string());
        const TestPki& pki = TestPki::shared();
        VerifyOptions options;
        options.extra_certs = {pki.intermediate().cert.get()};
        const Verification openssl = verify_with_openssl(envelope, pki.root().cert.get(), options);
        EXPECT_TRUE(openssl.ok) << openssl.detail;
        EXPECT_EQ(openssl.content, Bytes(document.begin(), document.end()));
        const Verification gnutls = verify_with_gnutls(envelope, pki.root().cert.get(), options);
        EXPECT_TRUE(gnutls.ok) << gnutls.detail;
        const EnvelopeView view = parse_envelope(envelope);
        EXPECT_EQ(CMS_SignerInfo_cert_cmp(view.signer_info, const_cast<X509*>(cert)), 0)
            << "the envelope names another signer";
    }

    TempDir dir;
    Issued ec, rsa;
    std::shared_ptr<Signer> ec_signer, rsa_signer;
    std::string ec_id, rsa_id;
    std::unique_ptr<AgentState> cfg = make_test_config();
    std::shared_ptr<TestCatalog> catalog = std::make_shared<TestCatalog>();
    ScriptedChooser chooser;
    LogCapture logs;
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(*cfg);
};

TEST_F(CertificateSetTest, SignsWithTheCertificateThePageAsksFor) {
    struct Case {
        const char* name;
        const X509* cert;
        const std::string& id;
    };
    const Case cases[] = {{"EC file, the default", ec.cert.get(), ec_id},
                          {"RSA file", rsa.cert.get(), rsa_id}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        catalog->clear_calls();
        logs.clear();
        const auto asked_before = chooser.asked(ConfirmationKind::signature).size();
        const HttpResponse r = post(sign_request(c.name, json_text(c.id)));
        expect_signed_by(r, c.cert, c.id, c.name);

        // The dialog showed that certificate alone, fixed, beside the active signer of old.
        const auto asked = chooser.asked(ConfirmationKind::signature);
        ASSERT_EQ(asked.size(), asked_before + 1);
        const ConfirmationRequest& request = asked.back()->request();
        EXPECT_EQ(ids_of(request.choices), std::vector<std::string>{c.id});
        EXPECT_TRUE(request.certificate_fixed);
        EXPECT_EQ(request.preselected_id, c.id);
        EXPECT_EQ(request.catalog, catalog);
        EXPECT_EQ(request.signer, ec_signer);
        // Opened for the signature, and closed again after it.
        EXPECT_EQ(catalog->calls_of("signer_for"), std::vector<std::string>{"signer_for " + c.id});
        EXPECT_EQ(catalog->calls_of("release"), std::vector<std::string>{"release " + c.id});
        const auto request_line = logs.starting_with("sign.request");
        ASSERT_EQ(request_line.size(), 1u);
        EXPECT_NE(request_line[0].find("doc_bytes=" + std::to_string(std::string(c.name).size()) +
                                       " certificate_id=" + c.id),
                  std::string::npos)
            << request_line[0];
        const auto success = logs.starting_with("sign.success");
        ASSERT_EQ(success.size(), 1u);
        EXPECT_TRUE(success[0].ends_with(" certificate_id=" + c.id)) << success[0];
    }
}

TEST_F(CertificateSetTest, ACertificateIdOfAnotherFormIsAnInvalidRequest) {
    const std::string message =
        "O campo certificate_id deve ser o identificador de um certificado: um texto de 64 "
        "dígitos hexadecimais minúsculos (o SHA-256 do certificado).";
    std::string upper = rsa_id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string cases[] = {"12",
                                 "null",
                                 "true",
                                 "[" + json_text(rsa_id) + "]",
                                 json_text(upper),
                                 json_text(rsa_id.substr(1)),
                                 json_text(""),
                                 "{}"};
    for (const std::string& value : cases) {
        SCOPED_TRACE(value);
        catalog->clear_calls();
        expect_error(post(sign_request("x", value)), 422, "INVALID_REQUEST", message);
        EXPECT_TRUE(catalog->calls().empty());
    }
    EXPECT_TRUE(chooser.asked(ConfirmationKind::signature).empty());
}

TEST_F(CertificateSetTest, AnUnknownOrExpiredCertificateIsRefusedBeforeAnyDialog) {
    const std::string expired_id = add_expired();
    struct Case {
        const char* name;
        std::string id;
        std::string code;
        std::string message;
    };
    const Case cases[] = {
        {"not in the set", std::string(64, 'a'), "CERTIFICATE_NOT_FOUND",
         "O certificado pedido não está disponível neste computador."},
        {"expired", expired_id, "CERTIFICATE_EXPIRED", "Certificado vencido em 05/03/2024."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        catalog->clear_calls();
        logs.clear();
        const long long before = cfg->stats.snapshot().first;
        expect_error(post(sign_request("x", json_text(c.id))), 422, c.code, c.message);
        EXPECT_TRUE(catalog->calls_of("signer_for").empty());
        EXPECT_TRUE(catalog->calls_of("release").empty());
        // A failed signature like any other: logged and recorded.
        EXPECT_EQ(logs.starting_with("sign.error code=" + c.code).size(), 1u);
        EXPECT_EQ(cfg->stats.snapshot().first, before + 1);
    }
    EXPECT_TRUE(chooser.asked(ConfirmationKind::signature).empty());
}

TEST_F(CertificateSetTest, WithoutAnIdTheUserChoosesAmongTheValidCertificates) {
    const std::string expired_id = add_expired();
    const std::string changed_id = add_changed();
    chooser.set_choice([this](const ConfirmationRequest&) { return rsa_id; });
    const HttpResponse r = post(sign_request("escolhido", std::nullopt));
    expect_signed_by(r, rsa.cert.get(), rsa_id, "escolhido");
    const auto asked = chooser.asked(ConfirmationKind::signature);
    ASSERT_EQ(asked.size(), 1u);
    const ConfirmationRequest& request = asked[0]->request();
    // Neither the expired one nor the changed one is offered; the default comes preselected.
    EXPECT_EQ(ids_of(request.choices), (std::vector<std::string>{ec_id, rsa_id}));
    EXPECT_EQ(request.preselected_id, ec_id);
    EXPECT_FALSE(request.certificate_fixed);
    EXPECT_EQ(request.signer, ec_signer);
    EXPECT_EQ(catalog->calls_of("signer_for"), std::vector<std::string>{"signer_for " + rsa_id});
    EXPECT_EQ(catalog->calls_of("release"), std::vector<std::string>{"release " + rsa_id});

    // A dialog that knows no choice approves the preselected one.
    chooser.set_choice([](const ConfirmationRequest&) { return std::string(); });
    expect_signed_by(post(sign_request("padrão", std::nullopt)), ec.cert.get(), ec_id, "padrão");
}

TEST_F(CertificateSetTest, TheFirstValidCertificateIsPreselectedWhenTheDefaultIsNotOffered) {
    catalog->remove(ec_id);
    CertOptions options = CertOptions::with_cn("Padrão Vencido");
    options.not_before_offset = -10 * 86400;
    options.not_after_offset = -86400;
    const Issued old_default = TestPki::shared().issue(KeyType::P256, options);
    catalog->add(entry_of(old_default.cert.get(), CertificateKind::pkcs12_file, true));
    chooser.set_choice([](const ConfirmationRequest&) { return std::string(); });
    expect_signed_by(post(sign_request("primeiro", std::nullopt)), rsa.cert.get(), rsa_id,
                     "primeiro");
    const auto asked = chooser.asked(ConfirmationKind::signature);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(ids_of(asked[0]->request().choices), std::vector<std::string>{rsa_id});
    EXPECT_EQ(asked[0]->request().preselected_id, rsa_id);
}

TEST_F(CertificateSetTest, WithNoValidCertificateTheAnswerIsTodaysNoCertificate) {
    catalog->remove(ec_id);
    catalog->remove(rsa_id);
    add_expired();
    add_changed();
    cfg->set_active_signer(nullptr);
    const HttpResponse r = post(sign_request("x", std::nullopt));
    expect_error(
        r, 503, "CERTIFICATE_NOT_CONFIGURED",
        "Nenhum certificado configurado. Abra o quorvel e configure o certificado (A1 ou A3).");
    EXPECT_TRUE(chooser.asked(ConfirmationKind::signature).empty());
}

TEST_F(CertificateSetTest, ASignatureIsRefusedWhenTheApprovedCertificateIsNotTheOneThatWouldSign) {
    const std::string changed = "O certificado mudou; repita a assinatura.";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool signer_asked;  // whether the set was asked for a signer at all
    };
    const Case cases[] = {
        {"the dialog approves a certificate it did not offer",
         [&] {
             chooser.set_choice([&](const ConfirmationRequest&) { return std::string(64, 'b'); });
         },
         false},
        {"the certificate left the set while the user was asked",
         [&] {
             chooser.set_choice([&](const ConfirmationRequest& request) {
                 catalog->remove(rsa_id);
                 return request.preselected_id;
             });
         },
         true},
        {"the set hands over another certificate's signer",
         [&] {
             chooser.set_choice([](const ConfirmationRequest& r) { return r.preselected_id; });
             catalog->on_signer_for = [&](const std::string&) {
                 catalog->remove(rsa_id);
                 catalog->add(entry_of(rsa.cert.get(), CertificateKind::pkcs12_file), ec_signer);
             };
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        catalog->clear_calls();
        logs.clear();
        const HttpResponse r = post(sign_request("x", json_text(rsa_id)));
        expect_error(r, 403, "SIGNATURE_DECLINED", changed);
        EXPECT_EQ(catalog->calls_of("signer_for").size(), c.signer_asked ? 1u : 0u);
        // Whatever the dialog opened is closed again.
        EXPECT_EQ(catalog->calls_of("release").size(), 1u);
        EXPECT_EQ(logs.starting_with("sign.certificate_changed request_id=").size(), 1u);
        EXPECT_TRUE(logs.starting_with("sign.success").empty());
        catalog->on_signer_for = nullptr;
        if (!catalog->find(rsa_id)) {
            catalog->add(entry_of(rsa.cert.get(), CertificateKind::pkcs12_file), rsa_signer);
        }
    }
}

TEST_F(CertificateSetTest, TheChosenCertificateIsReleasedAfterAFailedSignatureToo) {
    Issued token_like = TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Falha"));
    CertificateEntry entry = entry_of(token_like.cert.get(), CertificateKind::token);
    auto failing = std::make_shared<TestSigner>(std::move(token_like));
    failing->on_sign = [] { throw TokenPinIncorrectError(); };
    catalog->add(entry, failing);
    const HttpResponse r = post(sign_request("x", json_text(entry.id)));
    expect_error(r, 422, "TOKEN_PIN_INCORRECT", "PIN do token incorreto.");
    EXPECT_EQ(failing->sign_calls, 1);
    EXPECT_EQ(catalog->calls_of("release"), std::vector<std::string>{"release " + entry.id});

    // A "Não" opens nothing, so nothing is released.
    catalog->clear_calls();
    chooser.set_choice([](const ConfirmationRequest&) { return std::nullopt; });
    expect_error(post(sign_request("x", json_text(rsa_id))), 403, "SIGNATURE_DECLINED",
                 "Assinatura recusada ou não confirmada pelo utilizador.");
    EXPECT_TRUE(catalog->calls_of("signer_for").empty());
    EXPECT_TRUE(catalog->calls_of("release").empty());
}

// ---- GET /certificates ----

// A certificate with an ICP-Brasil identity: everything the reader can fill, filled by hand.
IcpBrasilIdentity full_identity(IcpBrasilType type) {
    IcpBrasilIdentity identity;
    identity.type = type;
    identity.birth_date = "17081975";
    identity.cpf = "12345678909";
    identity.nis = "10293847560";
    identity.rg = "MG1357924";
    identity.rg_issuer = "SSPMG";
    identity.level = "A3";
    if (type == IcpBrasilType::e_cnpj) {
        identity.cpf.reset();
        identity.birth_date.reset();
        identity.nis.reset();
        identity.rg.reset();
        identity.rg_issuer.reset();
        identity.cnpj = "11222333000181";
        identity.company_name = "Contabilidade Exemplo Ltda";
        identity.responsible_name = "Maria Responsável";
        identity.responsible_birth_date = "02021980";
        identity.responsible_cpf = "98765432100";
        identity.responsible_nis = "56473829100";
        identity.responsible_rg = "SP24681357";
        identity.responsible_rg_issuer = "SSPSP";
    }
    return identity;
}

class CertificateListingTest : public CertificateSetTest {
protected:
    CertificateListingTest() {
        catalog->remove(ec_id);
        catalog->remove(rsa_id);
        CertificateEntry person = entry_of(ec.cert.get(), CertificateKind::pkcs12_file, true);
        person.identity = full_identity(IcpBrasilType::e_cpf);
        CertificateEntry company = entry_of(rsa.cert.get(), CertificateKind::token);
        company.identity = full_identity(IcpBrasilType::e_cnpj);
        catalog->add(person, ec_signer);
        catalog->add(company, rsa_signer);
    }

    bj::object listing() {
        const HttpResponse r = get_certificates();
        EXPECT_EQ(r.status, 200) << r.body;
        // Personal data beyond what identifies the holder never leaves the agent.
        for (const char* secret : {"17081975", "10293847560", "MG1357924", "SSPMG", "02021980",
                                   "56473829100", "SP24681357", "SSPSP"}) {
            EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
        }
        return bj::parse(r.body).as_object();
    }

    std::vector<std::string> listed_ids(const bj::object& body) {
        std::vector<std::string> ids;
        for (const auto& entry : body.at("certificates").as_array()) {
            ids.emplace_back(entry.at("id").as_string());
        }
        return ids;
    }
};

TEST_F(CertificateListingTest, APageSeesTheDefaultUntilTheUserAllowsItsOrigin) {
    // Before consent: the default alone, and one question for the origin.
    bj::object body = listing();
    EXPECT_EQ(listed_ids(body), std::vector<std::string>{ec_id});
    EXPECT_EQ(body.at("certificates_allowed"), false);
    EXPECT_EQ(body.at("certificate").at("subject_cn").as_string(), "Elisa Curva");
    auto questions = chooser.asked(ConfirmationKind::certificate_listing);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0]->request().origin, TEST_ORIGIN);
    EXPECT_FALSE(questions[0]->request().document);
    EXPECT_EQ(logs.starting_with("http.response summary=certificates"),
              std::vector<std::string>{"http.response summary=certificates status=200 "
                                       "subject_cn=Elisa Curva certificates=1 "
                                       "certificates_allowed=False"});

    // While it is open the page is not asked about twice.
    listing();
    EXPECT_EQ(chooser.asked(ConfirmationKind::certificate_listing).size(), 1u);
    EXPECT_EQ(cfg->confirmations.waiting(), 1u);

    // The window says yes: it allows the origin, then settles the question.
    cfg->certificates.listing_origins.set({TEST_ORIGIN});
    ASSERT_TRUE(questions[0]->settle(ConfirmationOutcome::approved));
    EXPECT_EQ(cfg->confirmations.waiting(), 0u);
    body = listing();
    EXPECT_EQ(listed_ids(body), (std::vector<std::string>{ec_id, rsa_id}));
    EXPECT_EQ(body.at("certificates_allowed"), true);
    EXPECT_EQ(chooser.asked(ConfirmationKind::certificate_listing).size(), 1u);
}

TEST_F(CertificateListingTest, AfterANoThePageIsNotAskedAgainButATimeOutAsksAgain) {
    // A service whose questions wait a tenth of a second for their answer.
    server.reset();
    ServerLimits limits = test_limits();
    limits.confirm_timeout = 100ms;
    server = std::make_unique<RunningServer>(*cfg, "127.0.0.1", limits);

    listing();
    auto questions = chooser.asked(ConfirmationKind::certificate_listing);
    ASSERT_EQ(questions.size(), 1u);
    // Nobody answers: the service settles it, so that the line goes on, and asks again later.
    ASSERT_TRUE(eventually([&] { return questions[0]->settled(); }));
    EXPECT_EQ(questions[0]->outcome(), ConfirmationOutcome::timed_out);
    // The line lets it go right after its outcome is set, on the thread that settled it.
    EXPECT_TRUE(eventually([&] { return cfg->confirmations.waiting() == 0u; }));
    listing();
    questions = chooser.asked(ConfirmationKind::certificate_listing);
    ASSERT_EQ(questions.size(), 2u);

    // "Não": the page keeps seeing the default and is not asked again.
    ASSERT_TRUE(questions[1]->settle(ConfirmationOutcome::declined));
    const bj::object body = listing();
    EXPECT_EQ(body.at("certificates").as_array().size(), 1u);
    EXPECT_EQ(chooser.asked(ConfirmationKind::certificate_listing).size(), 2u);
    EXPECT_EQ(cfg->confirmations.waiting(), 0u);
    EXPECT_EQ(
        logs.starting_with("certificates.listing_answered").back(),
        std::string("certificates.listing_answered origin=") + TEST_ORIGIN + " outcome=declined");
}

TEST_F(CertificateListingTest, OverdueQuestionsAreSettledByTheHandlerThatAskedThem) {
    server.reset();
    BoundSignerHandler handler = make_handler(*cfg, std::chrono::system_clock::now());
    handler.set_confirm_timeout(0ms);
    MemoryService service(handler);
    EXPECT_EQ(parse_response(service.exchange(allowed_request("GET", "/certificates"))).status,
              200);
    const auto questions = chooser.asked(ConfirmationKind::certificate_listing);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_TRUE(handler.listing_questions().open(TEST_ORIGIN));
    handler.listing_questions().settle_overdue(PendingConfirmation::Clock::now() - 1h);
    EXPECT_FALSE(questions[0]->settled()) << "settled before its deadline";
    handler.listing_questions().settle_overdue();
    EXPECT_EQ(questions[0]->outcome(), ConfirmationOutcome::timed_out);
    EXPECT_FALSE(handler.listing_questions().open(TEST_ORIGIN));
}

TEST_F(CertificateListingTest, AnOriginAllowedBeforeGetsTheWholeSetWithoutAQuestion) {
    cfg->certificates.listing_origins.set({TEST_ORIGIN});
    const bj::object body = listing();
    EXPECT_TRUE(chooser.asked(ConfirmationKind::certificate_listing).empty());
    std::vector<std::string> keys;
    for (const auto& m : body) keys.emplace_back(m.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"certificate", "certificates", "certificates_allowed"}));

    const auto& listed = body.at("certificates").as_array();
    ASSERT_EQ(listed.size(), 2u);
    struct Expected {
        const Issued& issued;
        const std::string& id;
        const char* source;
        bool is_default;
        const char* identity;  // the "icp_brasil" member's JSON text
    };
    const Expected expected[] = {
        {ec, ec_id, "a1", true,
         R"({"type":"e-CPF","cpf":"12345678909","cnpj":null,"company_name":null,)"
         R"("responsible_name":null,"responsible_cpf":null,"level":"A3"})"},
        {rsa, rsa_id, "a3", false,
         R"({"type":"e-CNPJ","cpf":null,"cnpj":"11222333000181",)"
         R"("company_name":"Contabilidade Exemplo Ltda","responsible_name":"Maria Responsável",)"
         R"("responsible_cpf":"98765432100","level":"A3"})"},
    };
    for (std::size_t i = 0; i < listed.size(); ++i) {
        SCOPED_TRACE(i);
        const bj::object& entry = listed[i].as_object();
        std::vector<std::string> members;
        for (const auto& m : entry) members.emplace_back(m.key());
        EXPECT_EQ(members,
                  (std::vector<std::string>{"id", "serial", "subject_cn", "issuer_cn", "valid_from",
                                            "valid_to", "is_expired", "key_algorithm", "source",
                                            "is_default", "icp_brasil"}));
        const CertificateInfo info = describe_certificate(expected[i].issued.cert.get());
        EXPECT_EQ(entry.at("id").as_string(), expected[i].id);
        EXPECT_EQ(entry.at("serial").as_string(), info.serial_hex);
        EXPECT_EQ(entry.at("subject_cn").as_string(), info.subject_cn);
        EXPECT_EQ(entry.at("issuer_cn").as_string(), info.issuer_cn);
        EXPECT_EQ(entry.at("valid_from").as_string(), info.valid_from);
        EXPECT_EQ(entry.at("valid_to").as_string(), info.valid_to);
        EXPECT_EQ(entry.at("is_expired"), false);
        EXPECT_EQ(entry.at("key_algorithm").as_string(), info.key_algorithm);
        EXPECT_EQ(entry.at("source").as_string(), expected[i].source);
        EXPECT_EQ(entry.at("is_default"), expected[i].is_default);
        EXPECT_EQ(entry.at("icp_brasil"), bj::parse(expected[i].identity));
    }
}

TEST_F(CertificateListingTest, ExpiryIsJudgedNowAndACertificateWithoutIdentityHasNone) {
    cfg->certificates.listing_origins.set({TEST_ORIGIN});
    const Issued plain = TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Sem ICP"));
    CertificateEntry entry = entry_of(plain.cert.get(), CertificateKind::pkcs12_file);
    catalog->add(entry);
    // Read when it was still valid, expired since.
    CertificateEntry stale = entry_of(plain.cert.get(), CertificateKind::pkcs12_file);
    stale.id = std::string(64, 'c');
    stale.info.valid_to = "2024-03-05T23:59:00+00:00";
    stale.info.is_expired = false;
    catalog->add(stale);
    const bj::object body = listing();
    const auto& listed = body.at("certificates").as_array();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_TRUE(listed[2].at("icp_brasil").is_null());
    EXPECT_EQ(listed[2].at("is_expired"), false);
    EXPECT_EQ(listed[3].at("is_expired"), true);
}

TEST_F(CertificateListingTest, AUserWithTheDefaultAloneIsNotAsked) {
    catalog->remove(rsa_id);
    const bj::object body = listing();
    EXPECT_EQ(listed_ids(body), std::vector<std::string>{ec_id});
    EXPECT_EQ(body.at("certificates_allowed"), false);
    EXPECT_TRUE(chooser.asked(ConfirmationKind::certificate_listing).empty());
}

TEST_F(CertificateListingTest, WithoutASetTheAnswerIsTodays) {
    cfg->set_certificate_catalog(nullptr);
    const HttpResponse r = get_certificates();
    ASSERT_EQ(r.status, 200);
    const bj::object body = bj::parse(r.body).as_object();
    EXPECT_EQ(body.size(), 1u);
    EXPECT_TRUE(body.contains("certificate"));
    EXPECT_TRUE(chooser.asked(ConfirmationKind::certificate_listing).empty());
    cfg->set_active_signer(nullptr);
    EXPECT_EQ(get_certificates().body, R"({"certificate": null})");
}

}  // namespace
