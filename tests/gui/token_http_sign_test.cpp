// End to end with a token: the certificate is chosen and loaded in the configuration tab from a
// SoftHSM token, the real HTTP service runs on a free loopback port in its own thread, a browser
// stand-in posts a document to /sign, the confirmation dialog is answered "yes" on the GUI
// thread, and the envelope that comes back is verified with OpenSSL's CMS_verify.

#include "crypto_test_helpers.hpp"
#include "gui/signature_confirm.hpp"
#include "gui/tab_config.hpp"
#include "gui_test_support.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "server/server.hpp"
#include "signing/signer_service.hpp"
#include "state/agent_state.hpp"
#include "token_gui_support.hpp"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <future>
#include <thread>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

std::string base64(ByteView data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

Bytes unbase64(const std::string& text) {
    Bytes out(3 * text.size() / 4 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        ADD_FAILURE() << "not base64: " << text.substr(0, 40);
        return {};
    }
    std::size_t size = static_cast<std::size_t>(n);
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        --size;
    }
    out.resize(size);
    return out;
}

// One HTTP exchange over a plain socket, as a browser would make it; the whole answer, or an
// empty text when the connection failed.
std::string http_exchange(unsigned short port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, 0);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        char buffer[16384];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

// The HTTP service on 127.0.0.1 and a port the system chose, for the life of the object.
class ServerThread {
public:
    explicit ServerThread(AgentState& cfg) {
        std::promise<unsigned short> bound;
        auto port = bound.get_future();
        thread_ = std::thread([this, &cfg, bound = std::move(bound)]() mutable {
            try {
                run_server("127.0.0.1", 0, cfg, stop_, std::chrono::system_clock::now(), {},
                           [&bound](unsigned short p) { bound.set_value(p); });
            } catch (...) {
                try {
                    bound.set_exception(std::current_exception());
                } catch (const std::future_error&) {
                }
            }
        });
        port_ = port.get();
    }
    ~ServerThread() {
        stop_ = true;
        thread_.join();
    }
    unsigned short port() const { return port_; }

private:
    StopFlag stop_{false};
    std::thread thread_;
    unsigned short port_ = 0;
};

class TokenHttpSignTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { token_ = new TestToken(); }
    static void TearDownTestSuite() {
        delete token_;
        token_ = nullptr;
    }
    ~TokenHttpSignTest() override {
        cfg.set_active_signer(nullptr);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
    }

    static const TestToken& token() { return *token_; }

    TempDir dir;
    AgentState cfg;
    SignerService signers{cfg};
    QWidget window;
    TestClock clock;
    ScriptedDialogs dialogs;

private:
    static TestToken* token_;
};

TestToken* TokenHttpSignTest::token_ = nullptr;

TEST_F(TokenHttpSignTest, DocumentPostedOverHttpIsSignedOnTheTokenAfterTheUserSaysYes) {
    struct Case {
        std::string id;
        std::string algorithm;
    };
    SignatureDialogOptions dialog_options;
    dialog_options.clock = clock.function();
    cfg.set_confirm_callback(make_signature_confirmer(&window, dialogs, dialog_options));
    for (const Case& c : {Case{"c0de", "RSA-SHA256"}, Case{"0a1b", "ECDSA-SHA256"}}) {
        SCOPED_TRACE(c.id);
        const TokenEntry& entry = token().entry(c.id);
        dialogs.clear_shown();

        // The user loads the token certificate in the configuration tab.
        cfg.cert.set_kind(CertificateKind::token);
        cfg.cert.pkcs11_driver = SOFTHSM_MODULE;
        ConfigTab tab(&window, signers, dialogs, isolated_drivers(dir.path()));
        tab.a3_panel()->pin_field()->setText(QString::fromStdString(SOFTHSM_PIN));
        tab.a3_panel()->list_button()->click();
        for (std::size_t i = 0; i < tab.a3_panel()->a3_certs().size(); ++i) {
            if (tab.a3_panel()->a3_certs()[i].cert_id_hex == c.id) {
                tab.a3_panel()->cert_choice()->setCurrentIndex(static_cast<int>(i));
            }
        }
        tab.load_button()->click();
        ASSERT_TRUE(std::dynamic_pointer_cast<A3Pkcs11Signer>(cfg.active_signer()));
        ASSERT_EQ(der_of(cfg.active_signer()->certificate()), entry.pair.cert_der());

        ServerThread server(cfg);

        const std::string text = "Contrato de locação nº 7 — assinado no token.\n";
        const Bytes document(text.begin(), text.end());
        const std::string body = R"({"document_bytes": ")" + base64(document) +
                                 R"(", "document_name": "contrato token.pdf"})";
        const std::string request =
            "POST /sign HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " +
            std::string(COMPANION_EXTENSION_ORIGIN) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
        dialogs.answer_signature([this](SignatureDialog& d) { approve_after_delay(d, clock); });
        std::atomic<bool> done{false};
        std::string answer;
        std::thread browser([&] {
            answer = http_exchange(server.port(), request);
            done = true;
        });
        // The confirmation is asked on this thread's event loop.
        const bool finished = wait_until([&] { return done.load(); }, 30s);
        browser.join();
        ASSERT_TRUE(finished);

        const auto questions = dialogs.shown_of(DialogKind::Signature);
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_TRUE(questions[0].text.startsWith(
            QStringLiteral("Solicitante: ") + QString::fromUtf8(COMPANION_EXTENSION_ORIGIN) +
            QStringLiteral("\nUma aplicação solicitou a assinatura digital do documento:\n"
                           "contrato token.pdf\n")))
            << questions[0].text.toStdString();
        EXPECT_TRUE(
            questions[0].text.endsWith(QStringLiteral("\nDeseja autorizar esta assinatura?")));
        EXPECT_TRUE(questions[0].text.contains(QStringLiteral("\nCertificado: ") +
                                               QString::fromStdString(entry.cn) +
                                               QStringLiteral(" — válido até ")));

        ASSERT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer.substr(0, 400);
        const auto head_end = answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        const boost::json::object json =
            boost::json::parse(answer.substr(head_end + 4)).as_object();
        EXPECT_EQ(json.at("signature_algorithm").as_string(), c.algorithm);
        EXPECT_EQ(json.at("digest_algorithm").as_string(), "SHA-256");
        EXPECT_EQ(json.at("signer_name").as_string(), entry.cn);
        EXPECT_TRUE(json.at("certificate_chain").as_array().empty());
        EXPECT_EQ(unbase64(std::string(json.at("signer_certificate").as_string())),
                  entry.pair.cert_der());

        const Bytes envelope = unbase64(std::string(json.at("signed_bytes").as_string()));
        VerifyOptions options;
        options.extra_certs = {TestPki::shared().intermediate().cert.get()};
        const Verification verified =
            verify_with_openssl(envelope, TestPki::shared().root().cert.get(), options);
        EXPECT_TRUE(verified.ok) << verified.detail;
        EXPECT_EQ(verified.content, document);
    }
}

}  // namespace
}  // namespace quorvel::test
