#include "support/test_pki.hpp"

#include "support/shell.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

namespace quorvel::test {
namespace {

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSslDeleter<X509_EXTENSION_free>>;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(openssl_error_text("test PKI: " + what));
}

EvpPkeyPtr new_reference(EVP_PKEY* key) {
    EVP_PKEY_up_ref(key);
    return EvpPkeyPtr(key);
}

void set_time(ASN1_TIME* field, std::optional<std::chrono::sys_seconds> at, long long offset) {
    const auto now =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    const auto when = at ? *at : now + std::chrono::seconds(offset);
    if (ASN1_TIME_set(field, static_cast<time_t>(when.time_since_epoch().count())) == nullptr) {
        fail("cannot set a validity time");
    }
}

void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        fail(std::string("cannot add extension ") + OBJ_nid2sn(nid));
    }
}

// Ed25519 signs without a separate digest; every other key here signs with SHA-256.
const EVP_MD* signing_digest(EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

Issued make_ca(const std::string& cn, EvpPkeyPtr key, const Issued* issuer, Bytes serial) {
    CertOptions options;
    options.subject = {{"C", "BR"}, {"O", "Quorvel Testes"}, {"CN", cn}};
    options.serial = std::move(serial);
    options.not_before_offset = -24 * 3600;
    options.not_after_offset = 10LL * 365 * 24 * 3600;
    X509Ptr cert = make_certificate(key.get(), options, issuer, true);
    return Issued{std::move(cert), std::move(key)};
}

}  // namespace

std::string key_type_label(KeyType type) {
    switch (type) {
        case KeyType::Rsa2048:
            return "RSA-2048";
        case KeyType::Rsa4096:
            return "RSA-4096";
        case KeyType::P256:
            return "P-256";
        case KeyType::P384:
            return "P-384";
        case KeyType::Ed25519:
            return "Ed25519";
    }
    return "?";
}

std::string key_type_test_name(KeyType type) {
    std::string name = key_type_label(type);
    std::erase(name, '-');
    return name;
}

EvpPkeyPtr generate_key(KeyType type) {
    EVP_PKEY* key = nullptr;
    switch (type) {
        case KeyType::Rsa2048:
            key = EVP_RSA_gen(2048);
            break;
        case KeyType::Rsa4096:
            key = EVP_RSA_gen(4096);
            break;
        case KeyType::P256:
            key = EVP_EC_gen("P-256");
            break;
        case KeyType::P384:
            key = EVP_EC_gen("P-384");
            break;
        case KeyType::Ed25519:
            key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
            break;
    }
    if (key == nullptr) {
        fail("key generation failed for " + key_type_label(type));
    }
    return EvpPkeyPtr(key);
}

EvpPkeyPtr make_key(KeyType type) {
    if (type != KeyType::Rsa2048 && type != KeyType::Rsa4096) {
        return generate_key(type);
    }
    static std::mutex mutex;
    static std::map<KeyType, EvpPkeyPtr> cache;
    std::lock_guard lock(mutex);
    auto& slot = cache[type];
    if (!slot) {
        slot = generate_key(type);
    }
    return new_reference(slot.get());
}

CertOptions CertOptions::with_cn(std::string cn) {
    CertOptions options;
    options.subject = {{"O", "Quorvel Testes"}, {"CN", std::move(cn)}};
    return options;
}

Issued Issued::copy() const {
    return Issued{share(cert.get()), key ? new_reference(key.get()) : EvpPkeyPtr()};
}

Bytes Issued::cert_der() const {
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert.get(), &out);
    if (len <= 0) {
        fail("cannot encode a certificate");
    }
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

X509Ptr make_certificate(EVP_PKEY* subject_key, const CertOptions& options, const Issued* issuer,
                         bool is_ca) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
        fail("cannot create a certificate");
    }

    BignumPtr serial(
        BN_bin2bn(options.serial.data(), static_cast<int>(options.serial.size()), nullptr));
    if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        fail("cannot set the serial number");
    }

    set_time(X509_getm_notBefore(cert.get()), options.not_before_at, options.not_before_offset);
    set_time(X509_getm_notAfter(cert.get()), options.not_after_at, options.not_after_offset);

    X509NamePtr subject(X509_NAME_new());
    for (const auto& entry : options.subject) {
        const auto* value = reinterpret_cast<const unsigned char*>(entry.value.c_str());
        if (X509_NAME_add_entry_by_txt(subject.get(), entry.field.c_str(), MBSTRING_UTF8, value, -1,
                                       -1, 0) != 1) {
            fail("cannot add name entry " + entry.field);
        }
    }
    if (X509_set_subject_name(cert.get(), subject.get()) != 1 ||
        X509_set_issuer_name(
            cert.get(), issuer ? X509_get_subject_name(issuer->cert.get()) : subject.get()) != 1 ||
        X509_set_pubkey(cert.get(), subject_key) != 1) {
        fail("cannot set names or public key");
    }

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
    if (is_ca) {
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,nonRepudiation");
        add_extension(cert.get(), &ctx, NID_ext_key_usage, "clientAuth,emailProtection");
    }
    add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");

    EVP_PKEY* signing_key = issuer ? issuer->key.get() : subject_key;
    if (X509_sign(cert.get(), signing_key, signing_digest(signing_key)) <= 0) {
        fail("cannot sign the certificate");
    }
    return cert;
}

TestPki::TestPki(KeyType ca_key_type)
    : root_(make_ca("Quorvel Test Root CA", generate_key(ca_key_type), nullptr, {0x01})),
      intermediate_(
          make_ca("Quorvel Test Intermediate CA", generate_key(ca_key_type), &root_, {0x02})) {}

const TestPki& TestPki::shared() {
    static const TestPki pki;
    return pki;
}

std::vector<X509Ptr> TestPki::chain() const {
    std::vector<X509Ptr> certs;
    certs.push_back(share(intermediate_.cert.get()));
    certs.push_back(share(root_.cert.get()));
    return certs;
}

Issued TestPki::issue(KeyType key_type, const CertOptions& options) const {
    return issue_with_key(make_key(key_type), options);
}

Issued TestPki::issue_with_key(EvpPkeyPtr key, const CertOptions& options) const {
    X509Ptr cert = make_certificate(key.get(), options, &intermediate_, false);
    return Issued{std::move(cert), std::move(key)};
}

Bytes make_pkcs12(const Issued& entity, const TestPki& pki, const P12Options& options) {
    using X509Stack = X509StackPtr;
    X509Stack ca(sk_X509_new_null());
    if (options.include_chain) {
        for (auto& cert : pki.chain()) {
            sk_X509_push(ca.get(), share(cert.get()).release());
        }
    }
    const char* password = options.password ? options.password->c_str() : nullptr;
    Pkcs12Ptr p12(PKCS12_create(password, "Assinante de Teste",
                                options.include_key ? entity.key.get() : nullptr,
                                options.include_cert ? entity.cert.get() : nullptr,
                                sk_X509_num(ca.get()) > 0 ? ca.get() : nullptr, 0, 0, 0, 0, 0));
    if (!p12) {
        fail("PKCS12_create failed");
    }
    unsigned char* out = nullptr;
    const int len = i2d_PKCS12(p12.get(), &out);
    if (len <= 0) {
        fail("cannot encode PKCS#12");
    }
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

void write_pkcs12(const std::filesystem::path& path, const Issued& entity, const TestPki& pki,
                  const P12Options& options) {
    write_file(path, make_pkcs12(entity, pki, options));
}

void write_pkcs12_with_openssl(const std::filesystem::path& path, const Issued& entity,
                               const std::string& password, const std::string& options,
                               const std::vector<const X509*>& further) {
    TempDir inputs;
    write_key_pem(inputs / "key.pem", entity.key.get());
    write_cert_pem(inputs / "cert.pem", entity.cert.get());
    std::string command =
        "openssl pkcs12 -export -inkey " + shell_quote((inputs / "key.pem").string()) + " -in " +
        shell_quote((inputs / "cert.pem").string()) + " -out " + shell_quote(path.string()) +
        " -passout " + shell_quote("pass:" + password) + " " + options;
    if (!further.empty()) {
        write_certs_pem(inputs / "further.pem", further);
        command += " -certfile " + shell_quote((inputs / "further.pem").string());
    }
    const CommandOutput run = run_shell(command);
    if (run.status != 0) {
        throw std::runtime_error("test PKI: " + command + " failed (" + std::to_string(run.status) +
                                 "): " + run.output);
    }
}

void write_empty_pkcs12(const std::filesystem::path& path,
                        const std::optional<std::string>& password) {
    STACK_OF(PKCS7)* safes = sk_PKCS7_new_null();
    Pkcs12Ptr p12(PKCS12_add_safes(safes, 0));
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (!p12) {
        fail("PKCS12_add_safes failed");
    }
    const char* pass = password ? password->c_str() : nullptr;
    if (PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, 0, nullptr) != 1) {
        fail("PKCS12_set_mac failed");
    }
    unsigned char* out = nullptr;
    const int len = i2d_PKCS12(p12.get(), &out);
    if (len <= 0) {
        fail("cannot encode PKCS#12");
    }
    Bytes der(out, out + len);
    OPENSSL_free(out);
    write_file(path, der);
}

void write_file(const std::filesystem::path& path, ByteView data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) {
        throw std::runtime_error("test PKI: cannot write " + path.string());
    }
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("test PKI: cannot read " + path.string());
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

template <typename Writer>
std::string to_memory(Writer&& writer) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !writer(bio.get())) {
        fail("cannot write PEM/DER");
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    write_file(path, as_bytes(text));
}

}  // namespace

std::string cert_to_pem(const X509* cert) {
    return to_memory([&](BIO* bio) { return PEM_write_bio_X509(bio, cert) == 1; });
}

void write_cert_pem(const std::filesystem::path& path, const X509* cert) {
    write_text(path, cert_to_pem(cert));
}

void write_certs_pem(const std::filesystem::path& path, const std::vector<const X509*>& certs) {
    std::string text;
    for (const X509* cert : certs) {
        text += cert_to_pem(cert);
    }
    write_text(path, text);
}

void write_cert_der(const std::filesystem::path& path, const X509* cert) {
    write_text(path, to_memory([&](BIO* bio) { return i2d_X509_bio(bio, cert) == 1; }));
}

void write_key_pem(const std::filesystem::path& path, const EVP_PKEY* key) {
    write_text(path, to_memory([&](BIO* bio) {
                   return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr,
                                                        nullptr) == 1;
               }));
}

void write_key_der(const std::filesystem::path& path, const EVP_PKEY* key) {
    write_text(path, to_memory([&](BIO* bio) {
                   return i2d_PKCS8PrivateKey_bio(bio, key, nullptr, nullptr, 0, nullptr,
                                                  nullptr) == 1;
               }));
}

void write_public_key_pem(const std::filesystem::path& path, const EVP_PKEY* key) {
    write_text(path, to_memory([&](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key) == 1; }));
}

TempDir::TempDir() {
#if defined(_WIN32)
    // No mkdtemp: a name that nobody has taken, made with create_directory (which fails rather
    // than reuse an existing folder).
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            std::filesystem::temp_directory_path() /
            ("quorvel-test-" + std::to_string(random()) + std::to_string(attempt));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("test PKI: cannot create a temporary directory");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("test PKI: cannot create a temporary directory");
    }
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may have made entries read-only; give permissions back so that removal succeeds.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvel::test
