#pragma once

// A throw-away PKI for tests: keys, a root and an intermediate CA, end-entity certificates with
// any subject, serial and validity window (relative to now), PKCS#12 files and PEM/DER files.
// Everything is generated at run time so that "expired" and "not yet valid" stay true.

#include "core/bytes.hpp"
#include "crypto/openssl_util.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

enum class KeyType { Rsa2048, Rsa4096, P256, P384, Ed25519 };

// "RSA-2048", "RSA-4096", "P-256", "P-384", "Ed25519"; usable in parameterised test names after
// replacing '-' (see key_type_test_name).
std::string key_type_label(KeyType type);
std::string key_type_test_name(KeyType type);

// A key of the given type. RSA keys are generated once per process and shared (each call returns
// a new reference to the same key) because RSA-4096 generation takes seconds; EC and Ed25519 keys
// are fresh on every call.
EvpPkeyPtr make_key(KeyType type);
// Always a newly generated key, also for RSA (for tests that need two different RSA keys).
EvpPkeyPtr generate_key(KeyType type);

// One attribute of a distinguished name: a short name ("CN", "O", "OU", "C", "serialNumber") and
// its UTF-8 value. The entries are encoded in the order given.
struct NameEntry {
    std::string field;
    std::string value;
};

struct CertOptions {
    // Subject attributes in encoding order; leave out "CN" for a subject without a common name.
    std::vector<NameEntry> subject{{"O", "Quorvel Testes"}, {"CN", "Assinante de Teste"}};
    // The serial as a big-endian unsigned magnitude; empty means serial 0. A first byte of 0x80 or
    // more is stored with the DER sign byte 00 in front.
    Bytes serial{0x01, 0x23, 0x45};
    // Validity relative to the moment of issuing, in seconds.
    long long not_before_offset = -3600;
    long long not_after_offset = 365LL * 24 * 3600;
    // Absolute validity bounds; when set they replace the offsets.
    std::optional<std::chrono::sys_seconds> not_before_at;
    std::optional<std::chrono::sys_seconds> not_after_at;

    static CertOptions with_cn(std::string cn);
};

// A certificate with its private key.
struct Issued {
    X509Ptr cert;
    EvpPkeyPtr key;

    Issued copy() const;  // new references to the same objects
    Bytes cert_der() const;
};

// A root CA and an intermediate CA signed by it; end-entity certificates are signed by the
// intermediate. The CA certificates are valid from one day ago for ten years.
class TestPki {
public:
    explicit TestPki(KeyType ca_key_type = KeyType::P256);

    // One PKI per process, built on first use; enough for tests that only need some chain.
    static const TestPki& shared();

    const Issued& root() const { return root_; }
    const Issued& intermediate() const { return intermediate_; }
    // The chain above an end entity, in the order a PKCS#12 file carries it: intermediate, root.
    std::vector<X509Ptr> chain() const;

    // An end-entity certificate for a key made with make_key(key_type).
    Issued issue(KeyType key_type, const CertOptions& options = {}) const;
    // An end-entity certificate for the given key (the pair keeps the key).
    Issued issue_with_key(EvpPkeyPtr key, const CertOptions& options = {}) const;

private:
    Issued root_;
    Issued intermediate_;
};

// A self-standing certificate builder, for certificates that TestPki does not make (for example
// a certificate issued by a different CA). The issuer pair signs; a null issuer means self-signed.
X509Ptr make_certificate(EVP_PKEY* subject_key, const CertOptions& options, const Issued* issuer,
                         bool is_ca);

struct P12Options {
    // std::nullopt writes the file with no password at all (a NULL password), which differs from
    // the empty-string password inside PKCS#12.
    std::optional<std::string> password = std::string("senha-de-teste");
    bool include_key = true;
    bool include_cert = true;
    bool include_chain = true;  // the PKI's intermediate and root, in that order
};

// The DER of a PKCS#12 file for the certificate and key, and the writer of such a file.
Bytes make_pkcs12(const Issued& entity, const TestPki& pki, const P12Options& options = {});
void write_pkcs12(const std::filesystem::path& path, const Issued& entity, const TestPki& pki,
                  const P12Options& options = {});
// A PKCS#12 file for the certificate and key written by the `openssl pkcs12 -export` command with
// the given options, so in the formats other tools write (-legacy, -nomac, -certpbe, -keypbe,
// -macalg, -name, -chain -CAfile ...); `further` become its other certificates (-certfile), in
// the order given. Throws with the command's output when the command fails.
void write_pkcs12_with_openssl(const std::filesystem::path& path, const Issued& entity,
                               const std::string& password, const std::string& options,
                               const std::vector<const X509*>& further = {});
// A well-formed, MAC-protected PKCS#12 file that holds no certificate and no key.
void write_empty_pkcs12(const std::filesystem::path& path,
                        const std::optional<std::string>& password);

// File helpers. Keys are written unencrypted in PKCS#8.
void write_file(const std::filesystem::path& path, ByteView data);
Bytes read_file(const std::filesystem::path& path);
std::string cert_to_pem(const X509* cert);
void write_cert_pem(const std::filesystem::path& path, const X509* cert);
// Several certificates into one PEM file (a trust bundle for command-line verifiers).
void write_certs_pem(const std::filesystem::path& path, const std::vector<const X509*>& certs);
void write_cert_der(const std::filesystem::path& path, const X509* cert);
void write_key_pem(const std::filesystem::path& path, const EVP_PKEY* key);
void write_key_der(const std::filesystem::path& path, const EVP_PKEY* key);
void write_public_key_pem(const std::filesystem::path& path, const EVP_PKEY* key);

// A fresh directory under the system's temporary directory, removed with its content when the
// object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace quorvel::test
