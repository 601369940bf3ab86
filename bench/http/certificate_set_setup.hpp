#pragma once

// The set of certificates the benchmarks measure: many PKCS#12 files whose public parts are
// cached, as the window's "Adicionar arquivo…" leaves them, beside a SoftHSMv2 token.

#include "signing/certificate_set.hpp"
#include "state/agent_state.hpp"
#include "support/softhsm_fixture.hpp"
#include "support/test_pki.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::bench {

inline constexpr const char* SET_PASSWORD = "senha-de-bancada";

// `count` P-256 files in `dir`, each with its own certificate; the first is the default.
inline std::vector<std::string> make_pkcs12_files(const std::filesystem::path& dir, int count) {
    const auto& pki = test::TestPki::shared();
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        const auto pair =
            pki.issue_with_key(test::generate_key(test::KeyType::P256),
                               test::CertOptions::with_cn("Cliente " + std::to_string(i)));
        const auto path = dir / ("cliente-" + std::to_string(i) + ".p12");
        test::write_pkcs12(path, pair, pki, test::P12Options{std::string(SET_PASSWORD)});
        files.push_back(path.string());
    }
    return files;
}

// A token holding two certificates with their keys, of two key types.
inline void fill_token(test::SoftHsmToken& token) {
    const auto& pki = test::TestPki::shared();
    token.import(pki.issue(test::KeyType::P256, test::CertOptions::with_cn("Token Ana")), "01");
    token.import(pki.issue(test::KeyType::Rsa2048, test::CertOptions::with_cn("Token Bia")), "02");
}

// The default is the first file; the rest are the further files of the settings.
inline void configure_files(Settings& settings, const std::vector<std::string>& files) {
    settings.cert.pfx_path = files.front();
    settings.certificates.a1_files.assign(files.begin() + 1, files.end());
}

// Options of a set that watches exactly `drivers` and never writes config.toml.
inline CertificateSetOptions set_options(const std::filesystem::path& cache,
                                         std::vector<std::string> drivers) {
    CertificateSetOptions options;
    options.cache_file = cache;
    options.drivers = [drivers = std::move(drivers)](const std::string&) { return drivers; };
    options.save = [](const Settings&) {};
    return options;
}

// Writes the cache of the files' public parts, opening each once with its password.
inline void fill_cache(const std::filesystem::path& cache, const std::vector<std::string>& files) {
    AgentState state;
    configure_files(state, files);
    CertificateSet set(state, set_options(cache, {}));
    for (const std::string& file : files) {
        set.add_file(file, SharedSecret(SET_PASSWORD));
    }
}

}  // namespace quorvel::bench
