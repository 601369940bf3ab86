// The person's signature history as the real service writes it: one entry for each request that
// reached a question, on disk before its answer is sent; none for a refusal before the question;
// the answer still sent when the entry cannot be written; and no way to the file over HTTP.

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "crypto/certificate.hpp"
#include "crypto/openssl_util.hpp"
#include "server/base64.hpp"
#include "state/signature_history.hpp"

#include "pdf_samples.hpp"
#include "server_test_support.hpp"
#include "support/test_pki.hpp"
#include "test_catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>

using namespace quorvel;
using namespace quorvel::test;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
// Upper-case digits do not match.
const std::regex UUID_V4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

// Reads in binary mode, so the text compares byte for byte on every platform. A file that cannot
// be opened gives an empty string, so a test that relies on the content must check that it is not
// empty.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every line of the history file read back as an entry (a line that is not one fails the test).
std::vector<HistoryEntry> entries_in(const fs::path& file) {
    // Stays empty when the file does not exist yet, which lets a test count the entries before the
    // first one is written.
    std::vector<HistoryEntry> entries;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::optional<HistoryEntry> entry = parse_history_entry(line);
        // EXPECT and not ASSERT, because the latter returns without a value and so cannot be used
        // in a function that returns one. The bad line is left out of the result and the reading
        // goes on.
        EXPECT_TRUE(entry) << line;
        if (entry) entries.push_back(std::move(*entry));
    }
    return entries;
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A signature request's body: the document, its name as JSON text, and further members.
std::string sign_body(ByteView document, const std::string& name_json = R"("contrato.pdf")",
                      const std::string& members = "") {
    // The name is put in as it stands, so it must bring its own quotes. Extra members get their
    // comma here; with none, the one-byte document x gives {"document_name": "contrato.pdf",
    // "document_bytes": "eA=="}.
    return fmt::format(R"({{"document_name": {}, "document_bytes": "{}"{}}})", name_json,
                       base64::encode(document), members.empty() ? "" : ", " + members);
}

// Runs the service on a real port with a history file in a temporary folder, and a callback that
// answers each question as `person` says. The server is not started by the constructor, so a test
// can first change the limits, the history, its listener or the callback and then call `start`.
class HistoryServiceTest : public ::testing::Test {
protected:
    // What the person does with each question.
    enum class Person { approve, decline, hold };

    HistoryServiceTest() {
        Issued issued = TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Ana Titular"));
        // The identifier of a certificate is the SHA-256 of its DER form in hex. It has to be
        // computed before the next line moves the certificate into the signer.
        signer_id = to_hex(sha256(issued.cert_der()));
        signer = std::make_shared<TestSigner>(std::move(issued), TestPki::shared().chain());
        cfg->set_active_signer(signer);
        cfg->set_history(history);
        // Called by the running service while the test goes on in its own thread, which is why
        // `person` is atomic and `held` is guarded by the mutex.
        cfg->set_confirm_callback([this](const std::shared_ptr<PendingConfirmation>& pending) {
            switch (person.load()) {
                case Person::approve:
                    pending->settle(ConfirmationOutcome::approved);
                    break;
                case Person::decline:
                    pending->settle(ConfirmationOutcome::declined);
                    break;
                case Person::hold: {
                    // Keeps the question without settling it, so it can end only by running out of
                    // time or by its page going away.
                    std::lock_guard lock(mutex);
                    held.push_back(pending);
                    break;
                }
            }
        });
    }

    void start(ServerLimits limits = test_limits()) {
        server = std::make_unique<RunningServer>(*cfg, "127.0.0.1", limits);
    }

    // Returns only once the answer has been read, so it does not suit a question that must stay
    // open while the test looks on.
    HttpResponse post(const std::string& body) {
        return http_exchange(server->port(), allowed_request("POST", "/sign", body));
    }

    std::size_t held_count() {
        std::lock_guard lock(mutex);
        return held.size();
    }

    TempDir dir;
    std::unique_ptr<AgentState> cfg = make_test_config();
    // The folders below the temporary one are not made here; the history has to create them when
    // it writes its first entry. `dir` is declared earlier because this path is built from it.
    std::shared_ptr<SignatureHistory> history =
        std::make_shared<SignatureHistory>(dir / "dados" / "quorvel" / "historico.jsonl");
    std::shared_ptr<TestSigner> signer;
    std::string signer_id;
    std::atomic<Person> person{Person::approve};
    std::mutex mutex;
    std::vector<std::shared_ptr<PendingConfirmation>> held;
    // Declared last so that it is destroyed first: the service stops before the configuration, the
    // mutex and the list used by the callback are gone.
    std::unique_ptr<RunningServer> server;
};

// Each case sends one request and reads the file right after the answer, with no waiting. A
// service that answered first and wrote later would fail here.
TEST_F(HistoryServiceTest, EachOutcomeIsOnDiskWhenItsAnswerArrives) {
    start();
    const Bytes text = bytes_of("Contrato de locação");
    const Bytes pdf = to_bytes(plain_pdf(1));
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string body;
        int status;
        HistoryOutcome outcome;
        std::string error_code;
        SignatureFormat format;
        Bytes document;
    };
    // The cases build on each other. `person` stays at decline until the next case sets it back to
    // approve, and the failing `on_sign` stays until it is replaced, so a successful case added at
    // the end would have to undo both.
    const std::vector<Case> cases = {
        {"signed, attached", [] {}, sign_body(text), 200, HistoryOutcome::signed_ok, "",
         SignatureFormat::cades, text},
        {"signed, detached", [] {},
         sign_body(text, R"("contrato.pdf")", R"("format": "cades-detached")"), 200,
         HistoryOutcome::signed_ok, "", SignatureFormat::cades_detached, text},
        {"signed PDF", [] {}, sign_body(pdf, R"("contrato.pdf")", R"("format": "pades")"), 200,
         HistoryOutcome::signed_ok, "", SignatureFormat::pades, pdf},
        {"declined", [&] { person = Person::decline; }, sign_body(text), 403,
         HistoryOutcome::declined, "", SignatureFormat::cades, text},
        {"failed after the yes, of the error family",
         [&] {
             person = Person::approve;
             // Thrown by the signer after the person has approved, so the outcome is failed and
             // not declined, and the entry has the code of the error.
             signer->on_sign = [] { throw TokenPinIncorrectError(); };
         },
         sign_body(text), 422, HistoryOutcome::failed, TokenPinIncorrectError().error_code(),
         SignatureFormat::cades, text},
        {"failed after the yes, outside it",
         [&] { signer->on_sign = [] { throw std::logic_error("token driver exploded"); }; },
         sign_body(text), 500, HistoryOutcome::failed, "INTERNAL_ERROR", SignatureFormat::cades,
         text},
    };
    std::set<std::string> request_ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The file grows over the cases; the number before the request shows that exactly one
        // entry was added, whatever came earlier.
        const std::size_t before = entries_in(history->file()).size();
        const HttpResponse r = post(c.body);
        // Read before anything else: the entry is written before the answer is sent.
        const std::vector<HistoryEntry> entries = entries_in(history->file());
        ASSERT_EQ(r.status, c.status) << r.body;
        ASSERT_EQ(entries.size(), before + 1);
        const HistoryEntry& entry = entries.back();
        EXPECT_EQ(entry.origin, std::optional<std::string>(TEST_ORIGIN));
        EXPECT_EQ(entry.document, "contrato.pdf");
        EXPECT_EQ(entry.size, c.document.size());
        // Size and hash are those of the decoded document, not of its base64 text or of the signed
        // result.
        EXPECT_EQ(entry.sha256, to_hex(sha256(c.document)));
        EXPECT_EQ(entry.format, c.format);
        ASSERT_TRUE(entry.certificate);
        EXPECT_EQ(entry.certificate->id, signer_id);
        EXPECT_EQ(entry.certificate->holder, "Ana Titular");
        EXPECT_EQ(entry.outcome, c.outcome);
        // Empty for a refusal by the person as well: declining is an outcome and not an error,
        // although the page gets a 403.
        EXPECT_EQ(entry.error_code, c.error_code);
        EXPECT_TRUE(std::regex_match(entry.request_id, UUID_V4)) << entry.request_id;
        // `insert` reports false for an identifier that is already in the set, so two requests
        // sharing one are caught here.
        EXPECT_TRUE(request_ids.insert(entry.request_id).second) << "one entry per request";
        const bj::object answer = bj::parse(r.body).as_object();
        if (c.status == 200) {
            Bytes signed_bytes;
            ASSERT_TRUE(base64::decode_strict(answer.at("signed_bytes").as_string(), signed_bytes));
            // The file the person holds is the PDF answered; an envelope has no such file.
            EXPECT_EQ(entry.signed_sha256,
                      c.format == SignatureFormat::pades ? to_hex(sha256(signed_bytes)) : "");
        } else {
            // An error answer has the same identifier as its entry, which lets the person match
            // what the page shows with the history.
            EXPECT_EQ(answer.at("request_id").as_string(), entry.request_id);
            EXPECT_EQ(entry.signed_sha256, "");
        }
    }
}

TEST_F(HistoryServiceTest, NoAnswerLeavesBeforeItsEntryIsWritten) {
    // The history tells when an entry has been written, and is held there: until the test opens
    // the gate, no byte of the answer may reach the page.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        void set(bool value) {
            {
                std::lock_guard lock(mutex);
                open = value;
            }
            changed.notify_all();
        }
        // Waits on the flag and not on the signal alone, so a gate opened before the wait begins
        // lets the caller through at once.
        void pass() {
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return open; });
        }
    };
    // Shared with the listener, which stays in the history after this test body has ended and
    // needs the gate to exist for as long as it may be called.
    auto gate = std::make_shared<Gate>();
    // Opens the gate on every way out, a failed ASSERT included. Otherwise the thread held in the
    // listener would wait for ever and the service could not stop.
    struct OpenAtEnd {
        Gate& gate;
        ~OpenAtEnd() { gate.set(true); }
    } const open_at_end{*gate};
    std::atomic<int> written{0};
    // Counts first and waits afterwards, so the test can see that the entry is written while the
    // answer is still held back.
    history->set_listener([&written, gate] {
        ++written;
        gate->pass();
    });
    start();
    for (const Person answer : {Person::approve, Person::decline}) {
        SCOPED_TRACE(answer == Person::approve ? "signed" : "declined");
        person = answer;
        // Closed again before the request goes out; left open from the round before, it would let
        // the answer pass without being held.
        gate->set(false);
        const int before = written.load();
        RawClient client("127.0.0.1", server->port());
        client.send(allowed_request("POST", "/sign", sign_body(as_bytes("ordem"))));
        // Waits for the entry itself, so the 300 ms of silence checked next begin when only the
        // gate is holding the answer.
        ASSERT_TRUE(eventually([&] { return written.load() == before + 1; }));
        EXPECT_FALSE(client.readable_within(300ms)) << "answered before its entry was written";
        // Meanwhile the service answers others: the disk is waited for off its own thread.
        EXPECT_EQ(http_exchange(server->port(), allowed_request("GET", "/health")).status, 200);
        gate->set(true);
        EXPECT_EQ(client.read_response().status, answer == Person::approve ? 200 : 403);
    }
}

// Nobody settles either question: the first runs into the time limit, and the second loses its
// page before that.
TEST_F(HistoryServiceTest, AQuestionLeftUnansweredOrLeftByItsPageIsRecordedSo) {
    ServerLimits limits = test_limits();
    // Short, so the first half ends soon. It applies to the second half as well, where the page
    // has to leave within the same 300 ms or the outcome would be timed_out.
    limits.confirm_timeout = 300ms;
    start(limits);
    person = Person::hold;

    // "Sem resposta": the answer comes when the time runs out, with its entry already written.
    const HttpResponse r = post(sign_body(as_bytes("prazo")));
    std::vector<HistoryEntry> entries = entries_in(history->file());
    EXPECT_EQ(r.status, 403) << r.body;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].outcome, HistoryOutcome::timed_out);
    EXPECT_EQ(entries[0].request_id, bj::parse(r.body).at("request_id").as_string());
    ASSERT_TRUE(entries[0].certificate) << "the certificate shown";
    EXPECT_EQ(entries[0].certificate->id, signer_id);

    // "Abandonado": the page went away while the person was asked; nobody gets an answer.
    const std::string body = sign_body(as_bytes("abandono"));
    RawClient client("127.0.0.1", server->port());
    client.send(std::string("POST /sign HTTP/1.0\r\nOrigin: ") + TEST_ORIGIN +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // The first question is still in the list, so the second makes two. Waiting for it makes sure
    // the page leaves after the person was asked and not before.
    ASSERT_TRUE(eventually([&] { return held_count() == 2; }));
    // Closes only the sending side. The service sees the end of the stream and takes the page as
    // gone, while this client can still read and so prove that no answer comes.
    client.shutdown_write();
    ASSERT_TRUE(eventually([&] { return entries_in(history->file()).size() == 2; }));
    EXPECT_EQ(client.read_response().raw, "");
    entries = entries_in(history->file());
    EXPECT_EQ(entries[1].outcome, HistoryOutcome::abandoned);
    EXPECT_EQ(entries[1].sha256, to_hex(sha256(as_bytes("abandono"))));
    EXPECT_EQ(entries[1].error_code, "");
    // Neither a question that ran out of time nor one that was abandoned may reach the key.
    EXPECT_EQ(signer->sign_calls.load(), 0);
}

// Every request here fails before the person is asked: at the origin check, at reading the body,
// at checking the document or the format, or for want of a certificate.
TEST_F(HistoryServiceTest, RefusalsBeforeTheQuestionAddNoEntry) {
    start();
    const Bytes text = bytes_of("x");
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"origin not allowed",
         request_text("POST", "/sign",
                      {{"Origin", "https://outro.example"},
                       {"Content-Length", std::to_string(sign_body(text).size())}},
                      sign_body(text)),
         403},
        {"body not JSON", allowed_request("POST", "/sign", "{\"document_bytes\": "), 422},
        {"document not base64",
         allowed_request("POST", "/sign", R"({"document_name": "a", "document_bytes": "!!"})"),
         422},
        {"a PDF signature of no PDF",
         allowed_request("POST", "/sign", sign_body(text, R"("a.pdf")", R"("format": "pades")")),
         422},
        {"a format that does not exist",
         allowed_request("POST", "/sign", sign_body(text, R"("a.pdf")", R"("format": "xml")")),
         422},
        {"an empty body", allowed_request("POST", "/sign", ""), 422},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = http_exchange(server->port(), c.request);
        EXPECT_EQ(r.status, c.status) << r.body;
    }
    // Without a certificate nobody is asked either.
    cfg->set_active_signer(nullptr);
    EXPECT_EQ(post(sign_body(text)).status, 503);
    // The file comes into being with the first entry and not when the service starts, so its
    // absence shows that not even one refusal was recorded.
    EXPECT_FALSE(fs::exists(history->file()));
    EXPECT_EQ(signer->sign_calls.load(), 0);
}

// With a catalogue, the person may choose another certificate than the one shown first. The entry
// must name the certificate that was used, or the one on show if the person declined.
TEST_F(HistoryServiceTest, WithTheSetTheEntryNamesTheApprovedCertificateElseTheOneShown) {
    const Issued person_cert =
        TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Pedro Pessoa"));
    const Issued company_cert =
        TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Empresa Exemplo"));
    CertificateEntry person_entry =
        entry_of(person_cert.cert.get(), CertificateKind::pkcs12_file, true);
    person_entry.identity.type = IcpBrasilType::e_cpf;
    person_entry.identity.cpf = "12345678909";
    CertificateEntry company_entry = entry_of(company_cert.cert.get(), CertificateKind::token);
    company_entry.identity.type = IcpBrasilType::e_cnpj;
    company_entry.identity.cnpj = "11222333000181";
    // The company's certificate also holds the CPF of the person responsible for it. It is set
    // here so that the test can show it is not recorded as the CPF of the holder.
    company_entry.identity.responsible_cpf = "98765432100";
    auto catalog = std::make_shared<TestCatalog>();
    catalog->add(person_entry, std::make_shared<TestSigner>(person_cert.copy()));
    catalog->add(company_entry, std::make_shared<TestSigner>(company_cert.copy()));
    cfg->set_certificate_catalog(catalog);
    // The company's certificate is chosen instead of the default shown first.
    cfg->set_confirm_callback(
        [this, company_id = company_entry.id](const std::shared_ptr<PendingConfirmation>& pending) {
            // The identifier is captured by value, since the callback stays in the configuration
            // after the locals of this test are gone.
            if (person == Person::approve) {
                pending->approve_with(company_id);
            } else {
                pending->settle(ConfirmationOutcome::declined);
            }
        });
    start();

    EXPECT_EQ(post(sign_body(as_bytes("com a empresa"))).status, 200);
    person = Person::decline;
    EXPECT_EQ(post(sign_body(as_bytes("recusado"))).status, 403);
    // A certificate the set does not hold is refused before the question.
    const HttpResponse unknown = post(sign_body(
        as_bytes("?"), R"("a.pdf")", R"("certificate_id": ")" + std::string(64, 'a') + "\""));
    // Sixty-four letters a have the form of a SHA-256 in hex but belong to no certificate in the
    // catalogue. The request gets 422 and leaves no entry, which the count of two below confirms.
    EXPECT_EQ(unknown.status, 422);
    EXPECT_EQ(bj::parse(unknown.body).at("error").as_string(), "CERTIFICATE_NOT_FOUND");

    const std::vector<HistoryEntry> entries = entries_in(history->file());
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_TRUE(entries[0].certificate);
    EXPECT_EQ(entries[0].outcome, HistoryOutcome::signed_ok);
    EXPECT_EQ(entries[0].certificate->id, company_entry.id);
    EXPECT_EQ(entries[0].certificate->holder, "Empresa Exemplo");
    EXPECT_EQ(entries[0].certificate->cnpj, "11222333000181");
    EXPECT_EQ(entries[0].certificate->cpf, "")
        << "the responsible person's CPF is not the holder's";
    ASSERT_TRUE(entries[1].certificate);
    EXPECT_EQ(entries[1].outcome, HistoryOutcome::declined);
    // The declined question is recorded with the personal certificate, the one shown, although the
    // request before it was signed with the company's.
    EXPECT_EQ(entries[1].certificate->id, person_entry.id);
    EXPECT_EQ(entries[1].certificate->holder, "Pedro Pessoa");
    EXPECT_EQ(entries[1].certificate->cpf, "12345678909");
    EXPECT_EQ(entries[1].certificate->cnpj, "");
}

TEST_F(HistoryServiceTest, ASignatureWhoseEntryCannotBeWrittenIsStillAnswered) {
    // A file where the history's folder should be: no user, not even root, can write there.
    write_file(dir / "ocupado", as_bytes("x"));
    // Replaced in the fixture and in the configuration, and before the start, so that the service
    // and the checks below look at the same history.
    history = std::make_shared<SignatureHistory>(dir / "ocupado" / "quorvel" / "historico.jsonl");
    cfg->set_history(history);
    start();
    const HttpResponse r = post(sign_body(as_bytes("assinar assim mesmo")));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(signer->sign_calls.load(), 1);
    // The failure is kept for whoever asks the history about it, and the page is not told: its
    // answer is the ordinary 200.
    EXPECT_TRUE(history->last_failure().has_value());
    EXPECT_FALSE(fs::exists(history->file()));
}

// Tries the likely names, an encoded one, paths that climb with dots and the real path of the
// file, each with six methods.
TEST_F(HistoryServiceTest, NoRequestReadsOrChangesTheHistory) {
    start();
    // The name and the content are found nowhere else in this test, so either the name or the hash
    // in an answer could only have come from the history.
    ASSERT_EQ(post(sign_body(as_bytes("segredo"), R"("documento-intimo.pdf")")).status, 200);
    const std::string before = file_text(history->file());
    ASSERT_FALSE(before.empty());

    // The file's own path as a target (on Windows after a slash, as a target begins).
    std::string file = history->file().generic_string();
    if (!file.starts_with('/')) file.insert(0, "/");
    const std::vector<std::string> targets = {
        "/history",
        "/historico",
        "/historico.jsonl",
        "/history?clear=1",
        "/%68istorico.jsonl",
        "//historico.jsonl",
        "/../.local/share/quorvel/historico.jsonl",
        "/../../../../../../" + file,
        file,
        "/sign/../historico.jsonl",
        "/health/../historico",
    };
    // The status depends on the method, so each one is first tried on a path that has no route.
    // The targets must then get exactly the same status, which shows that none of them is treated
    // in a special way.
    for (const std::string method : {"GET", "POST", "DELETE", "PUT", "PATCH", "HEAD"}) {
        // Whatever the method gets for a path that means nothing.
        const HttpResponse nowhere =
            http_exchange(server->port(), allowed_request(method, "/nada-aqui", "{}"));
        // If the baseline were itself a success, the comparison below would prove nothing.
        ASSERT_GE(nowhere.status, 400) << method;
        for (const std::string& target : targets) {
            SCOPED_TRACE(method + " " + target);
            const HttpResponse r =
                http_exchange(server->port(), allowed_request(method, target, "{}"));
            EXPECT_EQ(r.status, nowhere.status);
            EXPECT_EQ(r.body.find("documento-intimo"), std::string::npos);
            EXPECT_EQ(r.body.find(to_hex(sha256(as_bytes("segredo")))), std::string::npos);
        }
    }
    // Compared byte for byte after all the requests: nothing was removed, and none of them added
    // an entry.
    EXPECT_EQ(file_text(history->file()), before);
}

}  // namespace
