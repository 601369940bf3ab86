#include "support/softhsm_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quorvel::test {

CliVerification openssl_cms_verify(ByteView envelope, const std::vector<const X509*>& trusted) {
    TempDir dir;
    write_file(dir / "envelope.p7s", envelope);
    write_certs_pem(dir / "trusted.pem", trusted);
    const CommandOutput out = run_shell("openssl cms -verify -binary -inform DER -in " +
                                        shell_quote((dir / "envelope.p7s").string()) + " -CAfile " +
                                        shell_quote((dir / "trusted.pem").string()) + " -out " +
                                        shell_quote((dir / "content.bin").string()));
    CliVerification result;
    result.output = out.output;
    result.ok = out.status == 0 && out.output.find("Verification successful") != std::string::npos;
    if (std::filesystem::exists(dir / "content.bin")) {
        result.content = read_file(dir / "content.bin");
    }
    return result;
}

SoftHsmToken::SoftHsmToken() {
    if (const char* current = std::getenv("SOFTHSM2_CONF")) {
        previous_conf_ = current;
    }
    std::filesystem::create_directories(dir() / "tokens");
    const std::filesystem::path conf = dir() / "softhsm2.conf";
    std::ofstream(conf) << "directories.tokendir = " << (dir() / "tokens").string() << "\n"
                        << "objectstore.backend = file\n"
                        << "log.level = ERROR\n"
                        << "slots.removable = false\n";
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    run(std::string("softhsm2-util --init-token --free --label ") + LABEL + " --pin " + PIN +
        " --so-pin 12345678");
}

SoftHsmToken::~SoftHsmToken() {
    if (previous_conf_) {
        ::setenv("SOFTHSM2_CONF", previous_conf_->c_str(), 1);
    } else {
        ::unsetenv("SOFTHSM2_CONF");
    }
}

void SoftHsmToken::run(const std::string& command) const {
    const CommandOutput out = run_shell(command);
    if (out.status != 0) {
        throw std::runtime_error("command failed (" + std::to_string(out.status) + "): " + command +
                                 "\n" + out.output);
    }
}

void SoftHsmToken::add_token(std::string_view label) {
    run("softhsm2-util --init-token --free --label " + shell_quote(std::string(label)) + " --pin " +
        PIN + " --so-pin 12345678");
}

void SoftHsmToken::import(const Issued& pair, std::string_view id_hex, bool with_key,
                          std::string_view token) {
    if (with_key) {
        import_key(pair.key.get(), id_hex, token);
    }
    import_certificate(pair.cert.get(), id_hex, token);
}

void SoftHsmToken::import_certificate(const X509* cert, std::string_view id_hex,
                                      std::string_view token) {
    const std::filesystem::path file = dir() / ("cert" + std::to_string(++counter_) + ".der");
    write_cert_der(file, cert);
    run(std::string("pkcs11-tool --module ") + MODULE + " --token-label " +
        shell_quote(std::string(token)) + " --login --pin " + PIN + " --write-object " +
        shell_quote(file.string()) + " --type cert --id " + std::string(id_hex) + " --label cert-" +
        std::string(id_hex));
}

void SoftHsmToken::import_key(const EVP_PKEY* key, std::string_view id_hex,
                              std::string_view token) {
    const std::filesystem::path file = dir() / ("key" + std::to_string(++counter_) + ".der");
    write_key_der(file, key);
    run(std::string("pkcs11-tool --module ") + MODULE + " --token-label " +
        shell_quote(std::string(token)) + " --login --pin " + PIN + " --write-object " +
        shell_quote(file.string()) + " --type privkey --id " + std::string(id_hex) +
        " --label key-" + std::string(id_hex));
}

}  // namespace quorvel::test
