#include "core/config.hpp"
#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/origin.hpp"
#include "support/platform.hpp"
#include "support/wine.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <variant>

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// The settings of config.toml over the defaults, as start-up reads them.
std::unique_ptr<Settings> load_config() {
    auto settings = std::make_unique<Settings>();
    load_settings(*settings);
    return settings;
}

// Points the per-user folder at a fresh one for the test and captures log records: HOME on
// POSIX; on Windows APPDATA, under a user folder with an accented name, as many Brazilian users
// have ("C:\\Users\\José"), which every path handed to the system must keep.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
#if defined(_WIN32)
        home_ = fs::temp_directory_path() /
                files::path_from_utf8("Usuários-" + std::to_string(stamp)) /
                files::path_from_utf8("José") / "AppData" / "Roaming";
        root_ = home_.parent_path().parent_path().parent_path();
        variable_ = "APPDATA";
#else
        home_ = fs::temp_directory_path() / ("quorvel-config-" + std::to_string(stamp));
        root_ = home_;
        variable_ = "HOME";
#endif
        fs::create_directories(home_);
        old_home_ = test::environment(variable_);
        test::set_environment(variable_, files::utf8(home_));
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        // Lines end in LF here on every system (spdlog's own default is CR LF on Windows).
        sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%l|%n|%v", spdlog::pattern_time_type::local, "\n"));
        logging::add_sink(sink_);
    }
    void TearDown() override {
        logging::remove_sink(sink_);
        test::set_environment(variable_, old_home_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

#if defined(_WIN32)
    fs::path file() const {
        return home_ / "quorvel" / "config.toml";
    }
#else
    fs::path file() const {
        return home_ / ".config" / "quorvel" / "config.toml";
    }
#endif

    void write_file(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }

    std::string log() const {
        return log_.str();
    }

    // Last in a test: under Wine the check may end the test as skipped.
    void expect_owner_only(const fs::path& path) {
        const std::optional<std::string> problem = test::owner_only_problem(path);
        if (problem) {
            QUORVEL_SKIP_UNDER_WINE(
                "the file was given a protected DACL for this user alone, "
                "and Wine reports another: "
                << *problem);
        }
        EXPECT_EQ(problem, std::nullopt);
    }

    fs::path home_;
    fs::path root_;
    std::string variable_;
    std::optional<std::string> old_home_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(ConfigTest, NoFileGivesDefaultsAndCreatesOnlyTheFolder) {
    const auto cfg = load_config();
    EXPECT_EQ(cfg->cert.type_text(), "a1");
    EXPECT_EQ(cfg->cert.pfx_path, "");
    EXPECT_EQ(cfg->cert.pkcs11_driver, "");
    EXPECT_EQ(cfg->cert.pkcs11_cert_id, "");
    EXPECT_EQ(cfg->server.host, "127.0.0.1");
    EXPECT_EQ(cfg->server.port, 65432);
    EXPECT_EQ(cfg->server.allowed_origins.list(),
              std::vector<std::string>{COMPANION_EXTENSION_ORIGIN});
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
    EXPECT_EQ(cfg->cert.type_text(), "a3");
    EXPECT_EQ(cfg->cert.pfx_path, "/home/u/cert.pfx");
    EXPECT_EQ(cfg->cert.pkcs11_driver, "/usr/lib/x.so");
    EXPECT_EQ(cfg->cert.pkcs11_cert_id, "0a1b");
    EXPECT_EQ(cfg->server.host, "::1");
    EXPECT_EQ(cfg->server.port, 8080);
    EXPECT_EQ(cfg->server.allowed_origins.list(),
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
    EXPECT_EQ(cfg->server.allowed_origins.list(),
              std::vector<std::string>{COMPANION_EXTENSION_ORIGIN});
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
    struct Case {
        const char* value;
        const char* text;
        CertificateKind kind;
    };
    // An unknown text is kept for the next Save and worked with as a file.
    const Case cases[] = {{"\"A3\"", "a3", CertificateKind::token},
                          {"\"\"", "a1", CertificateKind::pkcs12_file},
                          {"\"A1\"", "a1", CertificateKind::pkcs12_file},
                          {"\"Xyz\"", "xyz", CertificateKind::pkcs12_file}};
    for (const Case& c : cases) {
        write_file(std::string("[cert]\ncert_type = ") + c.value + "\n");
        const auto cfg = load_config();
        EXPECT_EQ(cfg->cert.type_text(), c.text) << c.value;
        EXPECT_EQ(cfg->cert.kind, c.kind) << c.value;
        save_settings(*cfg);
        EXPECT_EQ(load_config()->cert.type_text(), c.text) << "saved back as read: " << c.value;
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
        EXPECT_EQ(cfg->server.allowed_origins.list().front(), COMPANION_EXTENSION_ORIGIN);
        EXPECT_NE(log().find("config.load_error: "), std::string::npos);
    }
}

TEST_F(ConfigTest, EmptyTablesAndAbsentKeysKeepDefaults) {
    write_file("[cert]\n[server]\n[logging]\n");
    const auto cfg = load_config();
    EXPECT_EQ(cfg->cert.type_text(), "a1");
    EXPECT_EQ(cfg->server.port, 65432);
    EXPECT_EQ(log(), "");
    write_file("[cert]\npfx_path = \"/x\"\n");
    EXPECT_EQ(load_config()->cert.type_text(), "a1");
}

TEST_F(ConfigTest, OriginsMergeWithCompanionFirstAndNoRepeats) {
    write_file(std::string("[server]\nallowed_origins = [\"https://x\", \"") +
               COMPANION_EXTENSION_ORIGIN + "\", \"https://x\", \"HTTPS://X\"]\n");
    EXPECT_EQ(load_config()->server.allowed_origins.list(),
              (std::vector<std::string>{COMPANION_EXTENSION_ORIGIN, "https://x"}));
    // Origins that differ only in case are one, whoever calls the merge.
    EXPECT_EQ(merge_allowed_origins({"https://A.example", "https://a.EXAMPLE"}),
              (std::vector<std::string>{COMPANION_EXTENSION_ORIGIN, "https://A.example"}));
}

TEST(Origins, CanonicalFormOrRefusal) {
    struct Case {
        const char* text;
        std::optional<std::string> canonical;  // nullopt: refused
        bool loopback = false;
    };
    const Case cases[] = {
        // Kept, in lower case, without the scheme's default port.
        {"https://app.example", "https://app.example"},
        {"HTTPS://App.Example:8443", "https://app.example:8443"},
        {"https://app.example:443", "https://app.example"},
        {"http://app.example:80", "http://app.example"},
        {"http://app.example:443", "http://app.example:443"},
        {"https://app.example:0443", "https://app.example"},
        {"https://my_host.intra-net", "https://my_host.intra-net"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        {"http://localhost", "http://localhost", true},
        {"http://LOCALHOST:3000", "http://localhost:3000", true},
        {"http://[::1]:5173", "http://[::1]:5173", true},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]", true},
        {"https://[2001:DB8::1]:65535", "https://[2001:db8::1]:65535"},
        {"https://10.1.2.3", "https://10.1.2.3"},
        {"chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfap",
         "chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfap"},
        {"Chrome-Extension://KBMOLPDCGJHFENAIOPBJLMCDKGEHNFAP",
         "chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfap"},
        {"moz-extension://0F9E8D7C-1234-4abc-9def-0123456789AB",
         "moz-extension://0f9e8d7c-1234-4abc-9def-0123456789ab"},
        // Refused.
        {"null", std::nullopt},
        {"*", std::nullopt},
        {"", std::nullopt},
        {"https://", std::nullopt},
        {"app.example", std::nullopt},
        {"https://*.example.com", std::nullopt},
        {"https://app.example/", std::nullopt},
        {"https://app.example/path", std::nullopt},
        {"https://app.example?x=1", std::nullopt},
        {"https://app.example#top", std::nullopt},
        {"https://user:pass@app.example", std::nullopt},
        {"https://app.example:0", std::nullopt},
        {"https://app.example:65536", std::nullopt},
        {"https://app.example:", std::nullopt},
        {"https://app.example:80a", std::nullopt},
        {"https:// app.example", std::nullopt},
        {"https://app.example ", std::nullopt},
        {"https://açaí.example", std::nullopt},
        {"https://app..example", std::nullopt},
        {"https://app.example.", std::nullopt},
        {"https://-app.example", std::nullopt},
        {"https://300.1.1.1", std::nullopt},
        {"https://127.1", std::nullopt},
        {"https://010.0.0.1", std::nullopt},
        {"http://::1", std::nullopt},
        {"http://[::1", std::nullopt},
        {"http://[fe80::1%25eth0]", std::nullopt},
        {"http://[::1]x", std::nullopt},
        {"http://[nao-e-ipv6]", std::nullopt},
        {"ftp://app.example", std::nullopt},
        {"file://", std::nullopt},
        {"chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfaq", std::nullopt},
        {"chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfa", std::nullopt},
        {"chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfap:80", std::nullopt},
        {"moz-extension://0f9e8d7c-1234-4abc-9def-0123456789", std::nullopt},
        {"moz-extension://not-a-uuid", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::string> canonical = normalize_origin(c.text);
        EXPECT_EQ(canonical, c.canonical);
        if (canonical) {
            EXPECT_EQ(is_loopback_origin(*canonical), c.loopback);
            EXPECT_EQ(normalize_origin(*canonical), canonical) << "the canonical form is kept";
        }
    }
}

TEST(Origins, SiteAddressGivesItsOriginOrTheReasonForRefusal) {
    using R = SiteAddressRefusal;
    struct Case {
        const char* address;
        std::variant<std::string, SiteAddressRefusal> expected;
    };
    const Case cases[] = {
        // Pasted from an address bar: path, query and fragment go, the origin stays.
        {"https://app.example", "https://app.example"},
        {"  https://app.example/\n", "https://app.example"},
        {"https://App.Example:443/assinar/contrato?id=7#fim", "https://app.example"},
        {"https://app.example:8443/", "https://app.example:8443"},
        {"https://app.example?x=/y", "https://app.example"},
        {"https://app.example#/rota", "https://app.example"},
        {"https://app.example\\caminho", "https://app.example"},
        {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443"},
        // Plain HTTP only for this computer.
        {"http://localhost:3000/app", "http://localhost:3000"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"HTTP://[::1]:5173/", "http://[::1]:5173"},
        {"http://app.example", R::insecure_http},
        {"http://intranet.example:8080/pagina", R::insecure_http},
        {"http://10.0.0.1", R::insecure_http},
        // Other schemes.
        {"ftp://app.example", R::unsupported_scheme},
        {"file:///home/eu/pagina.html", R::unsupported_scheme},
        {"chrome-extension://kbmolpdcgjhfenaiopbjlmcdkgehnfap", R::unsupported_scheme},
        {"javascript://app.example", R::unsupported_scheme},
        // Not an address.
        {"", R::not_an_address},
        {"   ", R::not_an_address},
        {"app.example", R::not_an_address},
        {"www.app.example/pagina", R::not_an_address},
        {"://app.example", R::not_an_address},
        {"https://", R::not_an_address},
        {"https:///caminho", R::not_an_address},
        {"https://*.example.com", R::not_an_address},
        {"https://usuario:senha@app.example/", R::not_an_address},
        {"https://app.example:0/", R::not_an_address},
        {"https://app.example:99999", R::not_an_address},
        {"https://app .example", R::not_an_address},
        {"https://açaí.example", R::not_an_address},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(site_origin_from_address(c.address), c.expected);
    }
}

TEST(Origins, AReaderKeepsTheListItTookWhileTheListIsReplaced) {
    AllowedOrigins origins;
    EXPECT_EQ(origins.list(), std::vector<std::string>{COMPANION_EXTENSION_ORIGIN});
    const auto before = origins.get();
    origins.set({COMPANION_EXTENSION_ORIGIN, "https://novo.example"});
    EXPECT_EQ(*before, std::vector<std::string>{COMPANION_EXTENSION_ORIGIN});
    EXPECT_TRUE(origins.contains("https://novo.example"));
    EXPECT_FALSE(origins.contains("https://NOVO.example")) << "browsers send lower case";
    EXPECT_FALSE(origins.contains("https://outro.example"));
    // A copy is a list of its own.
    AllowedOrigins copy = origins;
    origins.set({COMPANION_EXTENSION_ORIGIN});
    EXPECT_TRUE(copy.contains("https://novo.example"));
    EXPECT_FALSE(origins.contains("https://novo.example"));
}

TEST_F(ConfigTest, SavingOriginsWritesThemAndPutsThemInUse) {
    write_file("[cert]\npfx_path = \"/certs/a.pfx\"\n[server]\nport = 7000\n");
    auto cfg = load_config();
    save_allowed_origins(*cfg, {"https://a.example", COMPANION_EXTENSION_ORIGIN,
                                "http://localhost:3000", "https://a.example"});
    const std::vector<std::string> expected{COMPANION_EXTENSION_ORIGIN, "https://a.example",
                                            "http://localhost:3000"};
    EXPECT_EQ(cfg->server.allowed_origins.list(), expected);

    const auto again = load_config();
    EXPECT_EQ(again->server.allowed_origins.list(), expected);
    EXPECT_EQ(again->cert.pfx_path, "/certs/a.pfx");
    EXPECT_EQ(again->server.port, 7000);
    std::ifstream in(file());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("allowed_origins = [ \"" + std::string(COMPANION_EXTENSION_ORIGIN) +
                              "\", \"https://a.example\", \"http://localhost:3000\" ]"),
              std::string::npos)
        << text.str();
    EXPECT_EQ(text.str().find("nunca-escrita"), std::string::npos);
    expect_owner_only(file());
}

TEST_F(ConfigTest, OriginsThatCannotBeSavedAreNotPutInUse) {
    auto cfg = load_config();
    cfg->server.allowed_origins.set({COMPANION_EXTENSION_ORIGIN, "https://antes.example"});
    fs::remove_all(file().parent_path());
    std::ofstream(file().parent_path()) << "not a folder";
    EXPECT_THROW(save_allowed_origins(*cfg, {"https://depois.example"}), std::exception);
    EXPECT_EQ(cfg->server.allowed_origins.list(),
              (std::vector<std::string>{COMPANION_EXTENSION_ORIGIN, "https://antes.example"}));
}

TEST_F(ConfigTest, LoadKeepsOnlyOriginsInCanonicalFormAndWarnsAboutTheOthers) {
    write_file(R"([server]
allowed_origins = ["https://App.Example:443", "null", "*", "https://*.example.com",
                   "http://intranet.example", "http://127.0.0.1:3000", "http://[::1]",
                   "http://localhost:8080", "https://app.example/", "https://app.example",
                   "CHROME-EXTENSION://KBMOLPDCGJHFENAIOPBJLMCDKGEHNFAP",
                   "https://evil\u0007.example/\nconfig.saved"]
)");
    const auto cfg = load_config();
    EXPECT_EQ(cfg->server.allowed_origins.list(),
              (std::vector<std::string>{COMPANION_EXTENSION_ORIGIN, "https://app.example",
                                        "http://intranet.example", "http://127.0.0.1:3000",
                                        "http://[::1]", "http://localhost:8080"}));
    const std::string text = log();
    for (const char* rejected : {"null", "*", "https://*.example.com", "https://app.example/",
                                 "https://evil .example/ config.saved"}) {
        EXPECT_NE(text.find(std::string("warning|quorvel.config|config.origin_rejected origin=") +
                            rejected + "\n"),
                  std::string::npos)
            << rejected;
    }
    EXPECT_NE(text.find("warning|quorvel.config|config.origin_insecure "
                        "origin=http://intranet.example\n"),
              std::string::npos);
    // Loopback pages over plain HTTP are this computer's own: no warning.
    EXPECT_EQ(text.find("origin_insecure origin=http://127.0.0.1"), std::string::npos);
    EXPECT_EQ(text.find("origin_insecure origin=http://[::1]"), std::string::npos);
    EXPECT_EQ(text.find("origin_insecure origin=http://localhost"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
}

TEST_F(ConfigTest, SaveWritesEightKeysInOrderWithModeSixHundredAndReloads) {
    write_file("[cert]\npfx_password = \"old\"\n");
    auto cfg = load_config();
    cfg->cert.set_kind(CertificateKind::token);
    cfg->cert.pfx_path = "C:\\certs\\\"quoted\".pfx";
    cfg->cert.pkcs11_driver = "/usr/lib/opensc-pkcs11.so";
    cfg->cert.pkcs11_cert_id = "a1b2";
    cfg->server.allowed_origins.set({COMPANION_EXTENSION_ORIGIN, "https://app.example"});
    cfg->logging.level = "Debug";
    save_settings(*cfg);

    std::string content;
    ASSERT_FALSE(files::read_all(file(), content));
#if defined(_WIN32)
    // Windows' own line ends: every line ends in CR LF, and no CR stands anywhere else.
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\n') {
            ASSERT_TRUE(i > 0 && content[i - 1] == '\r') << "bare LF at " << i << "\n" << content;
        } else if (content[i] == '\r') {
            ASSERT_TRUE(i + 1 < content.size() && content[i + 1] == '\n') << "bare CR at " << i;
        }
    }
    std::erase(content, '\r');
#else
    EXPECT_EQ(content.find('\r'), std::string::npos);
#endif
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
    EXPECT_NE(log().find("info|quorvel.config|config.saved: " + files::utf8(file())),
              std::string::npos);
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1);

    const auto again = load_config();
    EXPECT_EQ(again->cert.type_text(), "a3");
    EXPECT_EQ(again->cert.pfx_path, cfg->cert.pfx_path);
    EXPECT_EQ(again->cert.pkcs11_driver, cfg->cert.pkcs11_driver);
    EXPECT_EQ(again->cert.pkcs11_cert_id, "a1b2");
    EXPECT_EQ(again->server.allowed_origins.list(), cfg->server.allowed_origins.list());
    EXPECT_EQ(again->server.port, 65432);
    EXPECT_EQ(again->logging.level, "Debug");
    expect_owner_only(file());
}

TEST_F(ConfigTest, SaveReplacesTheWholeFileAndKeepsItPrivate) {
    write_file(std::string(5000, '#') + "\n");
    fs::permissions(file(), fs::perms(0644));
    auto cfg = load_config();
    save_settings(*cfg);
    EXPECT_LT(fs::file_size(file()), 400u);
    EXPECT_EQ(load_config()->cert.type_text(), "a1");
    expect_owner_only(file());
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

}  // namespace

namespace {

// The file lands in the per-user folder named by the environment, accents and all, and a path
// with accents inside it survives the round trip as the same UTF-8 text.
TEST_F(ConfigTest, AccentedFoldersSurviveTheRoundTrip) {
    EXPECT_EQ(config_path(), file());
    auto cfg = load_config();
    const std::string pfx = files::utf8(home_ / files::path_from_utf8("Certificados de João") /
                                        files::path_from_utf8("ação.pfx"));
    cfg->cert.pfx_path = pfx;
    save_settings(*cfg);
    EXPECT_TRUE(fs::is_regular_file(file()));
    EXPECT_EQ(load_config()->cert.pfx_path, pfx);
    EXPECT_NE(log().find("config.saved: " + files::utf8(file())), std::string::npos) << log();
}

}  // namespace

TEST_F(ConfigTest, FurtherCertificatesAndListingPagesRoundTripAndStayOutOfAOneCertificateFile) {
    write_file(
        "[cert]\npfx_path = \"/certs/a.pfx\"\n"
        "[certificates]\na1_files = [\"/certs/b.pfx\", \"/certs/Cliente Ação.p12\"]\n"
        "listing_origins = [\"HTTPS://App.Example:443\", \"não é origem\"]\n");
    auto cfg = load_config();
    EXPECT_EQ(cfg->certificates.a1_files,
              (std::vector<std::string>{"/certs/b.pfx", "/certs/Cliente Ação.p12"}));
    // Listing pages are origins like the allow-list's: canonical, the rest dropped with a warning.
    EXPECT_EQ(cfg->certificates.listing_origins.list(),
              (std::vector<std::string>{"https://app.example"}));
    EXPECT_NE(log().find("config.origin_rejected"), std::string::npos) << log();

    allow_certificate_listing(*cfg, "https://outra.example");
    allow_certificate_listing(*cfg, "https://outra.example");
    revoke_certificate_listing(*cfg, "https://app.example");
    EXPECT_EQ(cfg->certificates.listing_origins.list(),
              (std::vector<std::string>{"https://outra.example"}));
    const auto again = load_config();
    EXPECT_EQ(again->certificates.a1_files, cfg->certificates.a1_files);
    EXPECT_EQ(again->certificates.listing_origins.list(),
              (std::vector<std::string>{"https://outra.example"}));
    EXPECT_EQ(again->cert.pfx_path, "/certs/a.pfx");

    // Once both lists are empty the section is not written at all.
    cfg->certificates.a1_files.clear();
    revoke_certificate_listing(*cfg, "https://outra.example");
    std::string content;
    ASSERT_FALSE(files::read_all(file(), content));
    EXPECT_EQ(content.find("[certificates]"), std::string::npos) << content;
    expect_owner_only(file());
}

TEST_F(ConfigTest, ACertificatesSectionOfTheWrongShapeIsReportedAndKeepsWhatCameBefore) {
    write_file(
        "[cert]\npfx_path = \"/certs/a.pfx\"\n[certificates]\na1_files = \"/certs/b.pfx\"\n");
    const auto cfg = load_config();
    EXPECT_EQ(cfg->cert.pfx_path, "/certs/a.pfx");
    EXPECT_TRUE(cfg->certificates.a1_files.empty());
    EXPECT_NE(log().find("config.load_error: 'a1_files' deve ser uma lista"), std::string::npos)
        << log();
}
