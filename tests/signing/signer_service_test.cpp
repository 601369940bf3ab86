// The signing service without widgets: PKCS#12 files opened, replaced and closed; the start-up
// opening with scripted answers; the secrets held for the run and kept out of config.toml; and,
// through the scriptable fake PKCS#11 module, tokens that fail at every step.

#include "fake/fake_pkcs11.h"

#include "signing/signer_service.hpp"

#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "state/agent_state.hpp"
#include "support/log_capture.hpp"
#include "support/platform.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

const char* const LOGGER = "quorvel.signing.test";
// The path of the fake module's library comes from the build as a macro.
const std::string FAKE_MODULE = QUORVEL_FAKE_PKCS11_PATH;
constexpr unsigned long SLOT = 3;
constexpr const char* PIN = "2468";

// Answers set by the test; records what was asked.
class ScriptedPrompts final : public SignerPrompts {
public:
    // Left empty, the prompt answers nullopt, as a person who skips the question would. An empty
    // string would be an answer.
    std::optional<std::string> password;
    std::optional<std::string> pin;
    // Kept in the order of the questions, so comparing the whole vector also proves that nothing
    // was asked twice.
    std::vector<std::string> asked;
    std::vector<std::string> failures;

    std::optional<SharedSecret> ask_file_password(const std::string& file_name) override {
        asked.push_back("password:" + file_name);
        return password ? std::optional(SharedSecret(*password)) : std::nullopt;
    }
    std::optional<SharedSecret> ask_token_pin() override {
        asked.push_back("pin");
        return pin ? std::optional(SharedSecret(*pin)) : std::nullopt;
    }
    TokenPrompts token_prompts() override { return {}; }
    void report_failure(const std::string& message) override { failures.push_back(message); }
};

class SignerServiceTest : public ::testing::Test {
protected:
    SignerServiceTest() {
        // Assigned in the body, once `dir` exists. The file is written anew for each test, with
        // "segredo" as its password.
        good_p12 = dir / "bom.p12";
        write_pkcs12(good_p12, TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Ana")),
                     TestPki::shared(), P12Options{std::string("segredo")});
    }

    // Puts the signer straight into the state without `install`, so the service's own closing of
    // it can be counted from zero.
    std::shared_ptr<TestSigner> active_test_signer() {
        auto signer = std::make_shared<TestSigner>();
        cfg.set_active_signer(signer);
        return signer;
    }

    TempDir dir;
    fs::path good_p12;
    AgentState cfg;
    // Refers to `cfg`, which therefore has to be declared before it and destroyed after it.
    SignerService signers{cfg};
    LogCapture capture;
    std::shared_ptr<spdlog::logger> log = logging::get(LOGGER);
};

TEST_F(SignerServiceTest, OpeningAFileReplacesAndClosesTheActiveSignerOrLeavesNone) {
    struct Case {
        const char* name;
        fs::path path;
        const char* password;
        bool opens;
    };
    const Case cases[] = {{"good", good_p12, "segredo", true},
                          {"wrong password", good_p12, "errada", false},
                          {"missing file", dir / "nao-existe.p12", "segredo", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Values that no case would set by itself: after a failed opening they must still be
        // there, and after a good one they must be gone.
        cfg.cert.set_type_text("outro");
        cfg.cert.pfx_path = "/antes.pfx";
        signers.remember_file_password(SharedSecret("de-antes"));
        // A new signer for every case, so the count of closings at the end belongs to this case
        // alone.
        const auto previous = active_test_signer();
        const SharedSecret password(c.password);

        if (c.opens) {
            const auto opened = signers.open_file(c.path.string(), password, log);
            EXPECT_EQ(cfg.active_signer(), opened);
            EXPECT_TRUE(dynamic_cast<Pkcs12Signer*>(opened.get()));
            EXPECT_EQ(cfg.cert.kind, CertificateKind::pkcs12_file);
            EXPECT_EQ(cfg.cert.type_text(), "a1") << "an unknown kind read from the file goes";
            EXPECT_EQ(cfg.cert.pfx_path, c.path.string());
            EXPECT_TRUE(signers.secrets().file_password.shares_buffer_with(password));
        } else {
            // A failed opening still costs the active signer: it is closed and not put back, while
            // the settings and the password held keep their earlier values.
            EXPECT_THROW(signers.open_file(c.path.string(), password, log), SignerError);
            EXPECT_EQ(cfg.active_signer(), nullptr);
            EXPECT_EQ(cfg.cert.type_text(), "outro") << "the settings stay as they were";
            EXPECT_EQ(cfg.cert.pfx_path, "/antes.pfx");
            EXPECT_EQ(signers.secrets().file_password.str(), "de-antes");
        }
        // Holds on both paths: the earlier signer is closed exactly once whether or not the new
        // file opens.
        EXPECT_EQ(previous->close_calls, 1);
    }
}

TEST_F(SignerServiceTest, InstallClosesOnlyAnotherSignerAndLogsAFailingClose) {
    const auto same = active_test_signer();
    signers.install(same, log);
    EXPECT_EQ(same->close_calls, 0) << "installing the active signer again keeps it open";

    // The failed close is logged at debug level, so the level is lowered to let the line through
    // and put back to info afterwards, before the checks.
    logging::set_level(spdlog::level::debug);
    same->close_throws = true;
    signers.install(nullptr, log);
    logging::set_level(spdlog::level::info);
    EXPECT_EQ(cfg.active_signer(), nullptr);
    // The close was tried once and threw. The exception must not leave `install`, and the signer
    // is dropped all the same.
    EXPECT_EQ(same->close_calls, 1);
    bool logged = false;
    for (const auto& line : capture.records()) {
        // `rfind` with position 0 matches only at the start of the message. The newline in the
        // pattern ends the event name, and what follows it is not compared.
        logged |= line.logger == LOGGER && line.level == spdlog::level::debug &&
                  line.message.rfind("config_gui.previous_loader_close_failed\n", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

TEST_F(SignerServiceTest, EffectiveSecretsPreferWhatWasTypedThenWhatIsHeld) {
    cfg.cert.pfx_path = "/certs/a.pfx";
    signers.remember_file_password(SharedSecret("guardada"));
    signers.remember_token_pin(SharedSecret("1111"));
    struct Case {
        const char* path;
        const char* typed;
        const char* expected;
    };
    // The held password belongs to the path saved in the settings. With nothing typed,
    // /certs/a.pfx gets "guardada", while /certs/b.pfx gets an empty secret and not a password
    // meant for another file. Typed text wins over the held one.
    const Case cases[] = {{"/certs/a.pfx", "", "guardada"},
                          {"/certs/a.pfx", "digitada", "digitada"},
                          {"/certs/b.pfx", "", ""},
                          {"", "", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(signers.effective_file_password(c.path, SharedSecret(c.typed)).str(), c.expected)
            << c.path << " / " << c.typed;
    }
    // No path or driver is passed for the PIN: an empty one falls back to whatever is held.
    EXPECT_EQ(signers.effective_token_pin(SharedSecret("")).str(), "1111");
    EXPECT_EQ(signers.effective_token_pin(SharedSecret("2222")).str(), "2222");
}

TEST_F(SignerServiceTest, OpeningTheSavedFileAtStartUpAsksOnceAndReportsFailures) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        bool opens;
        const char* log_line;
    };
    const Case cases[] = {
        {"right password", "segredo", true, "config.certificate_loaded_at_startup type=a1"},
        {"skipped", std::nullopt, false, "config.pfx_path_saved_startup_password_skipped_or_empty"},
        {"wrong password", "errada", false, "config.startup_password_invalid"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has to start without a signer, secrets or log lines, or the success of the
        // first would satisfy checks in the next.
        signers.install(nullptr, log);
        signers.forget_secrets();
        capture.clear();
        cfg.cert.set_kind(CertificateKind::pkcs12_file);
        // The blanks around the path must be dropped before the file is opened and before its name
        // is shown, which is why the question expected below is exactly "password:bom.p12".
        cfg.cert.pfx_path = "  " + good_p12.string() + " ";
        ScriptedPrompts prompts;
        prompts.password = c.answer;

        signers.open_configured(prompts, log);

        // One question in every case: a wrong password is reported, not asked for again.
        EXPECT_EQ(prompts.asked, std::vector<std::string>{"password:bom.p12"});
        EXPECT_EQ(cfg.active_signer() != nullptr, c.opens);
        // The password is kept only once it has opened the file. After "errada" or a skipped
        // question nothing is held.
        EXPECT_EQ(signers.secrets().file_password.str(), c.opens ? "segredo" : "");
        bool logged = false;
        for (const std::string& line : capture.messages(LOGGER)) {
            logged |= line.rfind(c.log_line, 0) == 0;
        }
        EXPECT_TRUE(logged) << c.log_line;
        // Skipping is a choice and not a failure, so only a password that was given and did not
        // open the file is reported to the person.
        const bool reported = c.answer && !c.opens;
        EXPECT_EQ(prompts.failures,
                  reported ? std::vector<std::string>{"Não foi possível carregar o certificado com "
                                                      "a senha informada.\nVocê pode tentar "
                                                      "novamente na aba Configuração."}
                           : std::vector<std::string>{});
    }
}

TEST_F(SignerServiceTest, NothingSavedMeansNoQuestionAtStartUp) {
    for (const CertificateKind kind : {CertificateKind::pkcs12_file, CertificateKind::token}) {
        cfg.cert.set_kind(kind);
        // The setting of the kind under test is empty or blank while the other kind's is filled
        // in. With a token the driver is "" and the file path "/some.pfx", so code that looked at
        // the wrong field would ask a question and fail here.
        cfg.cert.pfx_path = kind == CertificateKind::token ? "/some.pfx" : " ";
        cfg.cert.pkcs11_driver = kind == CertificateKind::token ? "" : "/lib/x.so";
        ScriptedPrompts prompts;
        signers.open_configured(prompts, log);
        EXPECT_TRUE(prompts.asked.empty());
        EXPECT_EQ(cfg.active_signer(), nullptr);
    }
}

TEST_F(SignerServiceTest, ForgettingTheSecretsOverwritesThemForEveryHolder) {
    // At 34 characters the text is too long for the space common std::string implementations keep
    // inside the object, so the wipe is checked on a heap buffer.
    signers.remember_file_password(SharedSecret("a long password that is not inline"));
    // Held under a name of its own, to show that forgetting reaches such entries as well as the
    // default one.
    signers.remember_token_pin(SharedSecret("1234"), "outro-token");
    // What a file signer keeps: the same buffer, not a copy of the characters.
    const SharedSecret signer_copy = signers.secrets().file_password;
    const std::string& signer_view = signer_copy.str();
    // Address and length are taken before the wipe, because afterwards the handle reads as an
    // empty string and would no longer tell how many bytes to check.
    const char* characters = signer_view.data();
    const std::size_t length = signer_view.size();
    ASSERT_EQ(signers.secrets("outro-token").token_pin.str(), "1234");

    signers.forget_secrets();
    EXPECT_EQ(signers.secrets().file_password.str(), "");
    EXPECT_EQ(signers.secrets("outro-token").token_pin.str(), "");
    EXPECT_EQ(signer_copy.str(), "") << "the signer's handle reads the wiped buffer";
    // The buffer is still alive (the signer's handle holds it): its bytes are zeros now.
    EXPECT_EQ(std::string(characters, length), std::string(length, '\0'));
}

TEST_F(SignerServiceTest, SecretsNeverTravelThroughConfigToml) {
#if defined(_WIN32)
    const std::string variable = "APPDATA";
#else
    const std::string variable = "HOME";
#endif
    const std::optional<std::string> old_home = environment(variable);
    // The configuration folder is found through this variable, so it has to point at the temporary
    // folder before the first call of `config_path()`. Otherwise the test would read and overwrite
    // the configuration of the person running it.
    set_environment(variable, files::utf8(dir.path()));
    fs::create_directories(config_path().parent_path());
    // The stream is a temporary, closed at the end of the statement, so the whole text is on disk
    // before `load_config` reads it.
    std::ofstream(config_path(), std::ios::binary)
        << "[cert]\ncert_type = \"a3\"\npfx_password = \"do-arquivo\"\npkcs11_pin = \"9999\"\n";
    const auto loaded = load_config();
    SignerService from_file(*loaded);
    // Shows that the file was really read, so the empty secrets below mean that its password and
    // PIN were ignored, not that loading failed.
    EXPECT_EQ(loaded->cert.kind, CertificateKind::token);
    EXPECT_TRUE(from_file.secrets().file_password.empty());
    EXPECT_TRUE(from_file.secrets().token_pin.empty());

    from_file.remember_file_password(SharedSecret("never-written"));
    from_file.remember_token_pin(SharedSecret("654321"));
    save_config(*loaded);
    std::ifstream in(config_path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Restored before the checks, since the text is already in memory and nothing below needs the
    // temporary folder.
    set_environment(variable, old_home);
    EXPECT_NE(text.find("cert_type = \"a3\""), std::string::npos) << text;
    // Covers the secrets remembered during the run, the two that stood in the old file, and the
    // `pfx_password` key itself, so saving also removes what was there before.
    for (const char* secret : {"never-written", "654321", "do-arquivo", "9999", "pfx_password"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    }
}

// Tokens through the fake module: one token with an RSA certificate and its key under CKA_ID 42.
class SignerServiceTokenTest : public SignerServiceTest {
protected:
    SignerServiceTokenTest() { add_token(); }
    ~SignerServiceTokenTest() override {
        // Dropping the state's signer has to come before the count, because a signer that is still
        // held keeps its module loaded. The fake is reset last, once nothing uses it.
        cfg.set_active_signer(nullptr);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
        fake_reset();
    }

    void add_token() {
        // Starts from a reset fake, so the function can be called again within a test and still
        // leave exactly one token.
        fake_reset();
        const Issued pair =
            TestPki::shared().issue(KeyType::Rsa2048, CertOptions::with_cn("Titular Falso"));
        fake_add_token(SLOT, "Falso", PIN);
        const Bytes der = pair.cert_der();
        // Certificate and key share this id, which is how they are matched. The byte 0x42 is
        // written "42" in the settings and in the calls below.
        const unsigned char id[] = {0x42};
        fake_add_object(SLOT, CKO_CERTIFICATE, id, 1, der.data(), der.size());
        // The key object holds one meaningless byte, enough for it to be found. Real signatures
        // are therefore not checked with this token.
        const unsigned char opaque[] = {1};
        fake_add_object(SLOT, CKO_PRIVATE_KEY, id, 1, opaque, 1);
    }

    ScriptedPrompts prompts;
};

TEST_F(SignerServiceTokenTest, ReplacingATokenSignerClosesItsSession) {
    const auto first = signers.open_token(FAKE_MODULE, SharedSecret(PIN), "42", prompts, log);
    EXPECT_EQ(cfg.active_signer(), first);
    EXPECT_EQ(fake_open_sessions(), 1);
    EXPECT_EQ(cfg.cert.kind, CertificateKind::token);
    EXPECT_EQ(cfg.cert.pkcs11_driver, FAKE_MODULE);
    EXPECT_EQ(cfg.cert.pkcs11_cert_id, "42");
    EXPECT_EQ(signers.secrets().token_pin.str(), PIN);
    // An empty PIN means that none was typed and does not count as a change. With "42" active, the
    // same id needs no reload, while id "43" or a PIN other than the held one does.
    EXPECT_FALSE(signers.token_reload_needed(FAKE_MODULE, "42", SharedSecret("")));
    EXPECT_TRUE(signers.token_reload_needed(FAKE_MODULE, "43", SharedSecret("")));
    EXPECT_TRUE(signers.token_reload_needed(FAKE_MODULE, "42", SharedSecret("1357")));

    // Opened without an id this time: the token's only certificate is taken. The same settings
    // still give a new signer, not the first one again.
    const auto second = signers.open_token(FAKE_MODULE, SharedSecret(PIN), "", prompts, log);
    EXPECT_NE(second, first);
    EXPECT_EQ(cfg.active_signer(), second);
    EXPECT_EQ(fake_open_sessions(), 1) << "the first signer's session was closed";
    // The module is shared by count, so replacing the signer must leave it loaded once, not twice
    // and not unloaded under the new signer.
    EXPECT_EQ(pkcs11::loaded_module_count(), 1u);

    signers.install(nullptr, log);
    // Closing the last signer undoes every step of the opening: session, login and loaded module.
    EXPECT_EQ(fake_open_sessions(), 0);
    EXPECT_EQ(fake_logged_in(), 0);
    EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
}

TEST_F(SignerServiceTokenTest, ARefusedPinIsForgottenOnlyWhenItIsTheOneHeld) {
    struct Case {
        const char* name;
        const char* held;
        const char* tried;
        bool listing;
        const char* held_after;
    };
    // The same wrong PIN is tried each time. When "1357" is also the held one it is forgotten, so
    // it will not be sent again and use up the token's attempts. When "1111" is held it stays,
    // because the refusal says nothing about it.
    const Case cases[] = {{"held PIN refused on load", "1357", "1357", false, ""},
                          {"held PIN refused on listing", "1357", "1357", true, ""},
                          {"typed PIN refused on load", "1111", "1357", false, "1111"},
                          {"typed PIN refused on listing", "1111", "1357", true, "1111"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signers.remember_token_pin(SharedSecret(c.held));
        // For a held PIN the service's own handle is passed back, as a caller that typed nothing
        // would do. For a typed one it is a separate secret.
        const SharedSecret tried =
            std::string(c.held) == c.tried ? signers.secrets().token_pin : SharedSecret(c.tried);
        if (c.listing) {
            EXPECT_THROW(signers.list_token_certificates(FAKE_MODULE, tried, prompts),
                         TokenPinIncorrectError);
        } else {
            EXPECT_THROW(signers.open_token(FAKE_MODULE, tried, "", prompts, log),
                         TokenPinIncorrectError);
            EXPECT_EQ(cfg.active_signer(), nullptr);
        }
        EXPECT_EQ(signers.secrets().token_pin.str(), c.held_after);
        // A refused login happens after the session was opened, so the session has to be closed on
        // this path too.
        EXPECT_EQ(fake_open_sessions(), 0);
    }
}

TEST_F(SignerServiceTokenTest, ListingGivesTheTokenCertificatesWithTheirKeys) {
    const auto found = signers.list_token_certificates(FAKE_MODULE, SharedSecret(PIN), prompts);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].cert_id_hex, "42");
    EXPECT_EQ(found[0].subject_cn, "Titular Falso");
    // Listing uses a session of its own and must close it before it returns, even when it
    // succeeds.
    EXPECT_EQ(fake_open_sessions(), 0);
}

// Every call of a token load failed in turn: each failure leaves no active signer (the one
// before is closed first), nothing logged in, open or loaded, and the settings and the PIN held
// as they were; the first call that is never reached lets the load succeed.
TEST_F(SignerServiceTokenTest, AFailingTokenLoadLeavesNothingActiveOpenOrLoaded) {
    bool succeeded = false;
    // `n` is the call made to fail, one further in each round. The limit of 200 only keeps the
    // loop from running for ever if the load never gets through.
    for (long n = 1; n < 200 && !succeeded; ++n) {
        SCOPED_TRACE("failed call " + std::to_string(n));
        // Gives every round a fresh fake, so neither the call count nor a login of the round
        // before carries over.
        add_token();
        // Set to something other than what a token load writes, so that settings changed too
        // early, before the load had succeeded, would show in the checks of the failing rounds.
        cfg.cert.set_kind(CertificateKind::pkcs12_file);
        cfg.cert.pkcs11_driver.clear();
        signers.remember_token_pin(SharedSecret("de-antes"));
        const auto previous = active_test_signer();
        fake_fail_call(n, CKR_DEVICE_ERROR);
        try {
            const auto opened =
                signers.open_token(FAKE_MODULE, SharedSecret(PIN), "42", prompts, log);
            EXPECT_EQ(cfg.active_signer(), opened);
            // Read before the signer is closed, as closing makes calls of its own. If a load makes
            // 12 calls, round 12 still reaches the failing one and round 13 does not: 12 < 13 ends
            // the loop. A load that gets through in spite of a failed call does not end it.
            succeeded = fake_call_count() < n;
            signers.install(nullptr, log);
        } catch (const std::exception&) {
            EXPECT_EQ(cfg.active_signer(), nullptr);
            EXPECT_EQ(cfg.cert.kind, CertificateKind::pkcs12_file);
            EXPECT_EQ(cfg.cert.pkcs11_driver, "");
            EXPECT_EQ(signers.secrets().token_pin.str(), "de-antes");
        }
        // These checks stand outside the try block because they hold for both endings: after a
        // success the new signer has just been closed, and after a failure nothing may be left
        // over.
        EXPECT_EQ(previous->close_calls, 1);
        EXPECT_EQ(fake_logged_in(), 0);
        EXPECT_EQ(fake_open_sessions(), 0);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0u);
    }
    // Without this, a load that failed in every round would pass the test.
    EXPECT_TRUE(succeeded);
}

TEST_F(SignerServiceTokenTest, OpeningTheSavedTokenAtStartUp) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        bool opens;
        const char* log_line;
        // Null where the person must not be told anything; otherwise the start of the one message
        // expected.
        const char* failure;
    };
    const Case cases[] = {
        {"right PIN", PIN, true, "config.certificate_loaded_at_startup type=a3", nullptr},
        {"skipped", std::nullopt, false, "config.a3_startup_pin_skipped_or_empty", nullptr},
        {"wrong PIN", "1357", false, "config.a3_startup_failed code=TOKEN_PIN_INCORRECT",
         "Não foi possível carregar o token A3:\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        signers.install(nullptr, log);
        signers.forget_secrets();
        capture.clear();
        cfg.cert.set_kind(CertificateKind::token);
        cfg.cert.pkcs11_driver = FAKE_MODULE;
        // The prompts are a member of the fixture, so a new object is needed to drop the questions
        // and failures of the case before.
        prompts = ScriptedPrompts();
        prompts.pin = c.answer;

        signers.open_configured(prompts, log);

        EXPECT_EQ(prompts.asked, std::vector<std::string>{"pin"});
        EXPECT_EQ(cfg.active_signer() != nullptr, c.opens);
        // As with the file password, only a PIN that opened the token is kept for the run.
        EXPECT_EQ(signers.secrets().token_pin.str(), c.opens ? PIN : "");
        // Opening and skipping are both ordinary ends and logged as info. Only the refused PIN is
        // a warning, and its line carries the error code.
        EXPECT_TRUE(capture.contains(
            LOGGER, c.opens || !c.answer ? spdlog::level::info : spdlog::level::warn, c.log_line));
        if (c.failure) {
            ASSERT_EQ(prompts.failures.size(), 1u);
            // Only the beginning is compared; the text after the line break is left open.
            EXPECT_EQ(prompts.failures[0].rfind(c.failure, 0), 0u) << prompts.failures[0];
        } else {
            EXPECT_TRUE(prompts.failures.empty());
        }
    }
}

}  // namespace
}  // namespace quorvel::test
