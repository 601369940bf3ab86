#include "core/config.hpp"
#include "core/logging.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// The settings of config.toml over the defaults, as start-up reads them.
std::unique_ptr<Settings> load_config() {
    auto settings = std::make_unique<Settings>();
    load_settings(*settings);
    return settings;
}

// Points HOME at a fresh folder for the test and captures log records.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvel-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        const char* old = std::getenv("HOME");
        old_home_ = old ? old : "";
        setenv("HOME", home_.c_str(), 1);
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink_->set_pattern("%l|%n|%v");
        logging::add_sink(sink_);
    }
    void TearDown() override {
        logging::remove_sink(sink_);
        setenv("HOME", old_home_.c_str(), 1);
        fs::remove_all(home_);
    }

    fs::path file() const { return home_ / ".config" / "quorvel" / "config.toml"; }

    void write_file(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }

    std::string log() const { return log_.str(); }

    fs::path home_;
    std::string old_home_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(ConfigTest, NoFileGivesDefaultsAndCreatesOnlyTheFolder) {
    const auto cfg = load_config();
    EXPECT_EQ(cfg->cert.cert_type, "a1");
    EXPECT_EQ(cfg->cert.pfx_path, "");
    EXPECT_EQ(cfg->cert.pkcs11_driver, "");
    EXPECT_EQ(cfg->cert.pkcs11_cert_id, "");
    EXPECT_EQ(cfg->server.host, "127.0.0.1");
    EXPECT_EQ(cfg->server.port, 65432);
    EXPECT_EQ(cfg->server.allowed_origins, std::vector<std::string>{COMPANION_EXTENSION_ORIGIN});
    EXPECT_EQ(cfg->logging.level, "info");
    EXPECT_TRUE(fs::is_directory(file().parent_path()));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(log(), "");
}

TEST_F(ConfigTest, CompanionOriginIsAChromeExtensionOfThirtyTwoLettersAToP) {
    const std::string origin = COMPANION_EXTENSION_ORIGIN;
    const std::string scheme = "chrome-extension://";
    ASSERT_EQ(origin.rfind(scheme, 0), 0u);
    const std::string id = origin.substr(scheme.size());
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) {
        EXPECT_TRUE(c >= 'a' && c <= 'p') << c;
    }
}

TEST_F(ConfigTest, FullFileIsApplied) {
    write_file(R"(
[cert]
cert_type = "A3"
pfx_path = "/home/u/cert.pfx"
pkcs11_driver = "/usr/lib/x.so"
pkcs11_cert_id = "0a1b"
pfx_password = "secret"
pkcs11_pin = "1234"
[server]
host = "::1"
port = "8080"
allowed_origins = ["https://a.example", "https://b.example", "https://a.example"]
extra = 1
[logging]
level = "DEBUG"
[other]
x = 1
)");
    const auto cfg = load_config();
    EXPECT_EQ(cfg->cert.cert_type, "a3");
    EXPECT_EQ(cfg->cert.pfx_path, "/home/u/cert.pfx");
    EXPECT_EQ(cfg->cert.pkcs11_driver, "/usr/lib/x.so");
    EXPECT_EQ(cfg->cert.pkcs11_cert_id, "0a1b");
    EXPECT_EQ(cfg->cert.pfx_password, "");
    EXPECT_EQ(cfg->cert.pkcs11_pin, "");
    EXPECT_EQ(cfg->server.host, "::1");
    EXPECT_EQ(cfg->server.port, 8080);
    EXPECT_EQ(cfg->server.allowed_origins,
              (std::vector<std::string>{COMPANION_EXTENSION_ORIGIN, "https://a.example",
                                        "https://b.example"}));
    EXPECT_EQ(cfg->logging.level, "DEBUG");
    EXPECT_EQ(log(), "");
}

TEST_F(ConfigTest, BadPortStopsApplyingAtThatStep) {
    write_file(R"(
[cert]
pfx_path = "/c.pfx"
[server]
host = "localhost"
port = 65536
allowed_origins = ["https://a.example"]
[logging]
level = "debug"
)");
    const auto cfg = load_config();
    EXPECT_EQ(cfg->cert.pfx_path, "/c.pfx");
    EXPECT_EQ(cfg->server.host, "localhost");
    EXPECT_EQ(cfg->server.port, 65432);
    EXPECT_EQ(cfg->server.allowed_origins, std::vector<std::string>{COMPANION_EXTENSION_ORIGIN});
    EXPECT_EQ(cfg->logging.level, "info");
    EXPECT_NE(log().find("warning|quorvel.config|config.load_error: Porta inválida no config: "
                         "65536. Use um valor entre 1 e 65535."),
              std::string::npos)
        << log();
}

struct PortCase {
    const char* value;
    int expected;       // 0: refused
    const char* named;  // the number the refusal names
};

TEST_F(ConfigTest, PortConversions) {
    const PortCase cases[] = {
        {"\"443\"", 443, nullptr}, {"8080.9", 8080, nullptr}, {"0", 0, "0"},
        {"-5", 0, "-5"},           {"\"0\"", 0, "0"},         {"\"http\"", 0, nullptr},
        {"true", 0, nullptr},      {"[1]", 0, nullptr},       {"65535", 65535, nullptr},
        {"1", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        log_.str("");
        write_file(std::string("[server]\nport = ") + c.value + "\n[logging]\nlevel = \"debug\"\n");
        const auto cfg = load_config();
        if (c.expected) {
            EXPECT_EQ(cfg->server.port, c.expected);
            EXPECT_EQ(cfg->logging.level, "debug");
            EXPECT_EQ(log(), "");
        } else {
            EXPECT_EQ(cfg->server.port, 65432);
            EXPECT_EQ(cfg->logging.level, "info");
            EXPECT_NE(log().find("config.load_error: "), std::string::npos);
            if (c.named) {
                EXPECT_NE(log().find(std::string("Porta inválida no config: ") + c.named + "."),
                          std::string::npos)
                    << log();
            }
        }
    }
}

TEST_F(ConfigTest, CertTypeIsLowerCasedAndEmptyMeansA1) {
    const std::pair<const char*, const char*> cases[] = {
        {"\"A3\"", "a3"}, {"\"\"", "a1"}, {"\"A1\"", "a1"}, {"\"Xyz\"", "xyz"}};
    for (const auto& [value, expected] : cases) {
        write_file(std::string("[cert]\ncert_type = ") + value + "\n");
        EXPECT_EQ(load_config()->cert.cert_type, expected) << value;
    }
}

TEST_F(ConfigTest, WrongTypesAndBrokenFilesKeepWhatWasApplied) {
    struct Case {
        const char* text;
        const char* pfx_path;
        const char* host;
    };
    const Case cases[] = {
        {"[cert]\npfx_path = 5\n[server]\nhost = \"::1\"\n", "", "127.0.0.1"},
        {"[cert]\npfx_path = \"/p\"\n[server]\nhost = 1\n", "/p", "127.0.0.1"},
        {"[cert]\npfx_path = \"/p\"\n[server]\nallowed_origins = \"x\"\n", "/p", "127.0.0.1"},
        {"[cert]\npfx_path = \"/p\"\n[server]\nhost = \"localhost\"\nallowed_origins = [1]\n", "/p",
         "localhost"},
        {"cert = 3\n", "", "127.0.0.1"},
        {"[cert\npfx_path = \"/p\"\n", "", "127.0.0.1"},
        {"[cert]\npfx_path = \"\xff\xfe\"\n", "", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        log_.str("");
        write_file(c.text);
        const auto cfg = load_config();
        EXPECT_EQ(cfg->cert.pfx_path, c.pfx_path);
        EXPECT_EQ(cfg->server.host, c.host);
        EXPECT_EQ(cfg->server.allowed_origins.front(), COMPANION_EXTENSION_ORIGIN);
        EXPECT_NE(log().find("config.load_error: "), std::string::npos);
    }
}

TEST_F(ConfigTest, EmptyTablesAndAbsentKeysKeepDefaults) {
    write_file("[cert]\n[server]\n[logging]\n");
    const auto cfg = load_config();
    EXPECT_EQ(cfg->cert.cert_type, "a1");
    EXPECT_EQ(cfg->server.port, 65432);
    EXPECT_EQ(log(), "");
    write_file("[cert]\npfx_path = \"/x\"\n");
    EXPECT_EQ(load_config()->cert.cert_type, "a1");
}

TEST_F(ConfigTest, OriginsMergeWithCompanionFirstAndNoRepeats) {
    write_file(std::string("[server]\nallowed_origins = [\"https://x\", \"") +
               COMPANION_EXTENSION_ORIGIN + "\", \"https://x\", \"HTTPS://X\"]\n");
    EXPECT_EQ(load_config()->server.allowed_origins,
              (std::vector<std::string>{COMPANION_EXTENSION_ORIGIN, "https://x", "HTTPS://X"}));
}

TEST_F(ConfigTest, SaveWritesEightKeysInOrderWithModeSixHundredAndReloads) {
    write_file("[cert]\npfx_password = \"old\"\n");
    auto cfg = load_config();
    cfg->cert.cert_type = "a3";
    cfg->cert.pfx_path = "C:\\certs\\\"quoted\".pfx";
    cfg->cert.pfx_password = "never-written";
    cfg->cert.pkcs11_driver = "/usr/lib/opensc-pkcs11.so";
    cfg->cert.pkcs11_cert_id = "a1b2";
    cfg->cert.pkcs11_pin = "654321";
    cfg->server.allowed_origins.push_back("https://app.example");
    cfg->logging.level = "Debug";
    save_settings(*cfg);

    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    std::ifstream in(file());
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    EXPECT_EQ(content.find("never-written"), std::string::npos);
    EXPECT_EQ(content.find("654321"), std::string::npos);
    EXPECT_EQ(content.find("pfx_password"), std::string::npos);
    EXPECT_EQ(content.rfind("[cert]\n", 0), 0u) << content;
    const char* keys[] = {"\ncert_type = ",       "\npfx_path = ",        "\npkcs11_driver = ",
                          "\npkcs11_cert_id = ",  "\n[server]\n",         "\nhost = ",
                          "\nport = 65432\n",     "\nallowed_origins = ", "\n[logging]\n",
                          "\nlevel = \"Debug\"\n"};
    std::size_t pos = 0;
    for (const char* key : keys) {
        const auto found = content.find(key, pos);
        ASSERT_NE(found, std::string::npos) << key << " after " << pos << "\n" << content;
        pos = found + 1;
    }
    EXPECT_EQ(std::count(content.begin(), content.end(), '='), 8) << content;
    EXPECT_NE(log().find("info|quorvel.config|config.saved: " + file().string()),
              std::string::npos);
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1);

    const auto again = load_config();
    EXPECT_EQ(again->cert.cert_type, "a3");
    EXPECT_EQ(again->cert.pfx_path, cfg->cert.pfx_path);
    EXPECT_EQ(again->cert.pkcs11_driver, cfg->cert.pkcs11_driver);
    EXPECT_EQ(again->cert.pkcs11_cert_id, "a1b2");
    EXPECT_EQ(again->cert.pfx_password, "");
    EXPECT_EQ(again->server.allowed_origins, cfg->server.allowed_origins);
    EXPECT_EQ(again->server.port, 65432);
    EXPECT_EQ(again->logging.level, "Debug");
}

TEST_F(ConfigTest, SaveReplacesTheWholeFileAndKeepsItPrivate) {
    write_file(std::string(5000, '#') + "\n");
    fs::permissions(file(), fs::perms(0644));
    auto cfg = load_config();
    save_settings(*cfg);
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_LT(fs::file_size(file()), 400u);
    EXPECT_EQ(load_config()->cert.cert_type, "a1");
}

TEST_F(ConfigTest, SaveFailureReachesTheCallerBeforeAnythingIsLogged) {
    auto cfg = load_config();
    // A file where the configuration folder should be: neither root nor anyone can write there.
    fs::remove_all(file().parent_path());
    std::ofstream(file().parent_path()) << "not a folder";
    EXPECT_THROW(save_settings(*cfg), std::exception);
    EXPECT_EQ(log().find("config.saved"), std::string::npos);
    // Loading in the same situation still gives usable defaults, with a warning.
    const auto fallback = load_config();
    EXPECT_EQ(fallback->server.port, 65432);
    EXPECT_NE(log().find("config.load_error: "), std::string::npos);
}

TEST_F(ConfigTest, ClearSecretsEmptiesPasswordAndPin) {
    Settings cfg;
    cfg.cert.pfx_password = "a long password that is not inline";
    cfg.cert.pkcs11_pin = "1234";
    cfg.clear_secrets();
    EXPECT_EQ(cfg.cert.pfx_password, "");
    EXPECT_EQ(cfg.cert.pkcs11_pin, "");
}

}  // namespace
