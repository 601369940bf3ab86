#include "token_gui_support.hpp"

#include "core/errors.hpp"
#include "pkcs11/pkcs11_module.hpp"

#include <openssl/x509.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace quorvel::test {
namespace {

using namespace std::chrono;

Issued issue_until(KeyType type, const std::string& cn, sys_seconds not_after) {
    CertOptions options = CertOptions::with_cn(cn);
    options.not_before_at = sys_days{2020y / 1 / 1};
    options.not_after_at = not_after;
    return TestPki::shared().issue_with_key(generate_key(type), options);
}

}  // namespace

TestToken::TestToken() {
    const auto add = [this](std::string id, std::string cn, std::string valid_to, bool expired,
                            bool with_key, Issued pair) {
        token_.import(pair, id, with_key);
        entries_.push_back(TokenEntry{std::move(id), std::move(cn), std::move(valid_to), expired,
                                      with_key, std::move(pair)});
    };
    add("0a1b", "Ana Token", "2099-03-10", false, true,
        issue_until(KeyType::P256, "Ana Token", sys_days{2099y / 3 / 10} + 12h));
    add("c0de", "Bruno Token", "2098-07-20", false, true,
        issue_until(KeyType::Rsa2048, "Bruno Token", sys_days{2098y / 7 / 20}));
    add("0e0e", "Carla Vencida", "2023-05-01", true, true,
        issue_until(KeyType::P256, "Carla Vencida", sys_days{2023y / 5 / 1} + 12h));
    add("dd01", "Sem Chave", "2097-01-01", false, false,
        issue_until(KeyType::P256, "Sem Chave", sys_days{2097y / 1 / 1}));
}

const TokenEntry& TestToken::entry(const std::string& id_hex) const {
    for (const TokenEntry& e : entries_) {
        if (e.id_hex == id_hex) {
            return e;
        }
    }
    throw std::out_of_range("no token entry " + id_hex);
}

QString TestToken::choice_text(const TokenEntry& entry) {
    QString text = QString::fromStdString(entry.cn + " (vence " + entry.valid_to + ")");
    if (entry.expired) {
        text += QStringLiteral(" [EXPIRADO]");
    }
    return text;
}

DriverContext isolated_drivers(const std::filesystem::path& root,
                               std::map<std::string, std::string> env) {
    DriverContext ctx;
    ctx.os = DriverOs::linux_os;
    ctx.fs_root = root;
    ctx.data_dir = root;
    ctx.getenv = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) {
            return std::nullopt;
        }
        return it->second;
    };
    return ctx;
}

void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).put('\0');
}

Bytes der_of(const X509* cert) {
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    if (len <= 0) {
        throw std::runtime_error("i2d_X509 failed");
    }
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

std::shared_ptr<TestSigner> recording_signer(const std::string& cn,
                                             std::vector<std::size_t>* modules_at_close) {
    auto signer = std::make_shared<TestSigner>(
        std::move(TestPki::shared().issue(KeyType::P256, CertOptions::with_cn(cn)).cert));
    if (modules_at_close) {
        signer->on_close = [modules_at_close] {
            modules_at_close->push_back(pkcs11::loaded_module_count());
        };
    }
    return signer;
}

void restore_pin_tries() {
    pkcs11::Module module(SOFTHSM_MODULE);
    pkcs11::Session session =
        module.open_session(module.slot_list(true).front(), CKF_SERIAL_SESSION);
    try {
        session.login(CKU_USER, SOFTHSM_PIN);
    } catch (const pkcs11::Pkcs11Error& error) {
        if (error.rv() != CKR_USER_ALREADY_LOGGED_IN) {
            throw;
        }
    }
    const CK_FLAGS low = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
    if ((module.token_info(module.slot_list(true).front()).flags & low) != 0) {
        throw std::runtime_error("the test token still reports a low PIN count");
    }
}

}  // namespace quorvel::test
