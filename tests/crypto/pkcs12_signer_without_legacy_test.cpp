// The A1 signer in a process whose OpenSSL finds no legacy provider (OPENSSL_MODULES names an
// empty folder, as on an installation that lacks the module): the start-up says why, files that
// need the provider are refused as they always were, with the reason in the log, and every other
// file still opens. This program must not load the providers before its test does.
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "crypto/cades_sign.hpp"
#include "crypto/openssl_util.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "crypto_test_helpers.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorvel::test {
namespace {

const std::string PASSWORD = "S3nh@ Ção";

bool has_record(const LogCapture& capture, const std::string& logger,
                spdlog::level::level_enum level, const std::string& prefix,
                const std::string& fragment) {
    for (const LogRecord& record : capture.records()) {
        if (record.logger == logger && record.level == level &&
            record.message.starts_with(prefix) &&
            record.message.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(WithoutTheLegacyProvider, OlderFilesAreRefusedAsBeforeWithTheReasonLogged) {
    const TestPki& pki = TestPki::shared();
    const Issued identity = pki.issue(KeyType::P256);
    const std::vector<const X509*> chain{pki.intermediate().cert.get(), pki.root().cert.get()};
    TempDir dir;
    // Written before OPENSSL_MODULES changes: the openssl command needs the provider itself.
    const std::string legacy = (dir / "legacy.pfx").string();
    write_pkcs12_with_openssl(legacy, identity, PASSWORD, "-legacy", chain);
    const std::string current = (dir / "current.pfx").string();
    write_pkcs12_with_openssl(current, identity, PASSWORD, "", chain);

    std::filesystem::create_directory(dir / "no-modules");
    ASSERT_EQ(::setenv("OPENSSL_MODULES", (dir / "no-modules").c_str(), 1), 0);
    LogCapture capture;
    const OpenSslProviders& providers = load_openssl_providers();
    EXPECT_FALSE(providers.legacy);
    EXPECT_NE(providers.legacy_failure.find("no-modules"), std::string::npos)
        << providers.legacy_failure;
    EXPECT_TRUE(has_record(capture, "quorvel.crypto.openssl", spdlog::level::warn,
                           "openssl.legacy_provider_unavailable reason=", "no-modules"));
    EXPECT_EQ(&load_openssl_providers(), &providers);

    try {
        Pkcs12Signer loader(legacy, PASSWORD);
        ADD_FAILURE() << "a file with RC2-encrypted certificates opened without the provider";
    } catch (const CertificateInvalidError& error) {
        EXPECT_EQ(error.user_message(),
                  "Não foi possível carregar o certificado. Verifique se a senha está correta e se "
                  "o arquivo é um PFX/P12 válido.");
    }
    EXPECT_TRUE(has_record(
        capture, "quorvel.crypto.a1_loader", spdlog::level::warn,
        "a1_loader.decode_refused path=" + legacy + " reason=unsupported_algorithm detail=",
        "RC2-40-CBC"));
    EXPECT_TRUE(has_record(capture, "quorvel.crypto.a1_loader", spdlog::level::warn,
                           "a1_loader.decode_refused path=" + legacy, "legacy provider"));

    // The default provider is there: a file in today's format opens and signs.
    const auto loader = std::make_shared<Pkcs12Signer>(current, PASSWORD);
    const Bytes document(100, 0x42);
    const auto [envelope, instant] = sign_bytes_cades_attached(document, loader);
    const Verification by_openssl = verify_with_openssl(envelope, pki.root().cert.get());
    EXPECT_TRUE(by_openssl.ok) << by_openssl.detail;
    EXPECT_EQ(by_openssl.content, document);
    const Verification by_gnutls = verify_with_gnutls(envelope, pki.root().cert.get());
    EXPECT_TRUE(by_gnutls.ok) << by_gnutls.detail;

    for (const LogRecord& record : capture.records()) {
        EXPECT_EQ(record.message.find(PASSWORD), std::string::npos) << record.message;
    }
}

}  // namespace
}  // namespace quorvel::test
