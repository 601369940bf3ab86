// OpenSSL as the Windows build links it: static libcrypto with the legacy provider built in.
#include "smoke_support.hpp"

#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Ptr = std::unique_ptr<T, Deleter<T, Free>>;

using PkeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using MdPtr = Ptr<EVP_MD, EVP_MD_free>;
using X509Ptr = Ptr<X509, X509_free>;
using Pkcs12Ptr = Ptr<PKCS12, PKCS12_free>;
using BioPtr = Ptr<BIO, BIO_free_all>;
using CmsPtr = Ptr<CMS_ContentInfo, CMS_ContentInfo_free>;

void free_x509_stack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}
using X509StackPtr = Ptr<STACK_OF(X509), free_x509_stack>;

std::string openssl_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += buf;
        out += '\n';
    }
    return out;
}

std::vector<unsigned char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot open " << path.string();
        return {};
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Pkcs12Ptr load_pkcs12(const std::string& name) {
    auto bytes = read_file(smoke::executable_dir() / name);
    const unsigned char* p = bytes.data();
    return Pkcs12Ptr(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
}

std::string hex(const unsigned char* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string common_name(X509* cert) {
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return buf;
}

// NIDs of the password-based encryption of each encrypted part of a PKCS#12 file.
std::vector<int> encryption_nids(PKCS12* p12) {
    std::vector<int> nids;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr) {
        return nids;
    }
    for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
        PKCS7* p7 = sk_PKCS7_value(safes, i);
        if (OBJ_obj2nid(p7->type) == NID_pkcs7_encrypted) {
            nids.push_back(OBJ_obj2nid(p7->d.encrypted->enc_data->algorithm->algorithm));
        }
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return nids;
}

constexpr const char* kPassword = QUORVEL_SMOKE_P12_PASSWORD;
constexpr const char* kCommonName = QUORVEL_SMOKE_P12_CN;

struct DigestCase {
    const char* label;
    std::string input;
    const char* sha256;
};

void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << c.label;
}

class Sha256 : public ::testing::TestWithParam<DigestCase> {};

TEST_P(Sha256, MatchesTheStandardVector) {
    MdPtr md(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
    ASSERT_NE(md, nullptr) << openssl_errors();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(
        EVP_Digest(GetParam().input.data(), GetParam().input.size(), out, &n, md.get(), nullptr), 1)
        << openssl_errors();
    EXPECT_EQ(hex(out, n), GetParam().sha256);
}

// FIPS 180-2 examples.
INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256,
    ::testing::Values(
        DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"MillionA", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& digest_case) { return std::string(digest_case.param.label); });

TEST(OpenSsl, LibraryMatchesHeadersAndLooksOnlyInAdministratorFolders) {
    EXPECT_EQ(OpenSSL_version_num(), static_cast<unsigned long>(OPENSSL_VERSION_NUMBER));
    EXPECT_STREQ(OpenSSL_version(OPENSSL_VERSION), OPENSSL_VERSION_TEXT);
    // Folders compiled into libcrypto: openssl.cnf is read from OPENSSLDIR at start-up. A Unix
    // path here would mean a folder on the current drive that any user may create.
    const std::string openssldir = OpenSSL_version(OPENSSL_DIR);
    const std::string modules = OpenSSL_version(OPENSSL_MODULES_DIR);
    const std::string engines = OpenSSL_version(OPENSSL_ENGINES_DIR);
    EXPECT_NE(openssldir.find("\"C:/Program Files/OpenSSL/ssl\""), std::string::npos) << openssldir;
    EXPECT_NE(modules.find("\"C:/Program Files/OpenSSL/"), std::string::npos) << modules;
    EXPECT_NE(engines.find("\"C:/Program Files/OpenSSL/"), std::string::npos) << engines;
}

TEST(Rsa, SignatureVerifiesAndAnyChangedBitIsRejected) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    ASSERT_NE(key, nullptr) << openssl_errors();
    const std::string message = "Declaro que li e concordo — assinatura de teste";

    auto sign = [&](const std::string& data) {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_get_size(key.get())));
        size_t len = sig.size();
        EXPECT_EQ(EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA2-256", nullptr, nullptr, key.get(),
                                        nullptr),
                  1);
        EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len,
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size()),
                  1)
            << openssl_errors();
        sig.resize(len);
        return sig;
    };
    auto verify = [&](const std::vector<unsigned char>& sig, const std::string& data) {
        MdCtxPtr ctx(EVP_MD_CTX_new());
        EXPECT_EQ(EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA2-256", nullptr, nullptr,
                                          key.get(), nullptr),
                  1);
        int r = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
        ERR_clear_error();
        return r;
    };

    const auto signature = sign(message);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_EQ(verify(signature, message), 1);
    // PKCS#1 v1.5 is deterministic.
    EXPECT_EQ(sign(message), signature);

    std::string changed_message = message;
    changed_message[3] ^= 0x01;
    EXPECT_EQ(verify(signature, changed_message), 0);
    auto changed_signature = signature;
    changed_signature[100] ^= 0x80;
    EXPECT_EQ(verify(changed_signature, message), 0);
}

// The PKCS#12 files are made at build time by the Linux openssl command: legacy.p12 with
// `pkcs12 -export -legacy` (RC2-40 and 3DES, as older Windows tools and many certificate
// authorities still issue them), modern.p12 with OpenSSL 3's defaults (AES-256, PBKDF2).
TEST(Pkcs12, LegacyFileOpensOnlyOnceTheBuiltInLegacyProviderIsLoaded) {
    ASSERT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"))
        << "another test left the legacy provider loaded; this test needs it absent at first";

    Pkcs12Ptr p12 = load_pkcs12("legacy.p12");
    ASSERT_NE(p12, nullptr) << openssl_errors();
    ASSERT_TRUE(PKCS12_verify_mac(p12.get(), kPassword, -1)) << openssl_errors();
    // The certificates are encrypted with RC2-40: really a legacy file.
    EXPECT_EQ(encryption_nids(p12.get()), std::vector<int>{NID_pbe_WithSHA1And40BitRC2_CBC});

    {
        EVP_PKEY* key = nullptr;
        X509* cert = nullptr;
        EXPECT_EQ(PKCS12_parse(p12.get(), kPassword, &key, &cert, nullptr), 0)
            << "opened without the legacy provider";
        EVP_PKEY_free(key);
        X509_free(cert);
        ERR_clear_error();
    }

    // Loading a provider by name switches off the automatic "default" one: load both.
    OSSL_PROVIDER* default_provider = OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER* legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    ASSERT_NE(default_provider, nullptr) << openssl_errors();
    ASSERT_NE(legacy_provider, nullptr) << "the legacy provider is not built into libcrypto\n"
                                        << openssl_errors();

    EVP_PKEY* raw_key = nullptr;
    X509* raw_cert = nullptr;
    STACK_OF(X509)* raw_ca = nullptr;
    EXPECT_EQ(PKCS12_parse(p12.get(), kPassword, &raw_key, &raw_cert, &raw_ca), 1)
        << openssl_errors();
    PkeyPtr key(raw_key);
    X509Ptr cert(raw_cert);
    X509StackPtr ca(raw_ca);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(common_name(cert.get()), kCommonName);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

    EXPECT_FALSE(PKCS12_verify_mac(p12.get(), "senha errada", -1));
    ERR_clear_error();

    EXPECT_EQ(OSSL_PROVIDER_unload(legacy_provider), 1);
    EXPECT_EQ(OSSL_PROVIDER_unload(default_provider), 1);
    EXPECT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
}

TEST(Pkcs12, ModernFileOpensWithTheDefaultProviderAlone) {
    ASSERT_FALSE(OSSL_PROVIDER_available(nullptr, "legacy"));
    Pkcs12Ptr p12 = load_pkcs12("modern.p12");
    ASSERT_NE(p12, nullptr) << openssl_errors();
    EXPECT_EQ(encryption_nids(p12.get()), std::vector<int>{NID_pbes2});

    EVP_PKEY* raw_key = nullptr;
    X509* raw_cert = nullptr;
    ASSERT_EQ(PKCS12_parse(p12.get(), kPassword, &raw_key, &raw_cert, nullptr), 1)
        << openssl_errors();
    PkeyPtr key(raw_key);
    X509Ptr cert(raw_cert);
    EXPECT_EQ(common_name(cert.get()), kCommonName);
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST(Cms, AttachedSignatureMadeWithThePkcs12KeyVerifiesAndDetectsTampering) {
    Pkcs12Ptr p12 = load_pkcs12("modern.p12");
    ASSERT_NE(p12, nullptr);
    EVP_PKEY* raw_key = nullptr;
    X509* raw_cert = nullptr;
    ASSERT_EQ(PKCS12_parse(p12.get(), kPassword, &raw_key, &raw_cert, nullptr), 1)
        << openssl_errors();
    PkeyPtr key(raw_key);
    X509Ptr cert(raw_cert);

    const std::string document = "%PDF-1.7 documento de teste com acentuação";
    BioPtr in(BIO_new_mem_buf(document.data(), static_cast<int>(document.size())));
    CmsPtr cms(CMS_sign(cert.get(), key.get(), nullptr, in.get(), CMS_BINARY));
    ASSERT_NE(cms, nullptr) << openssl_errors();

    unsigned char* der = nullptr;
    int der_len = i2d_CMS_ContentInfo(cms.get(), &der);
    ASSERT_GT(der_len, 0);
    std::vector<unsigned char> envelope(der, der + der_len);
    OPENSSL_free(der);

    auto verify = [&](const std::vector<unsigned char>& bytes, std::string* content) {
        const unsigned char* p = bytes.data();
        CmsPtr parsed(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(bytes.size())));
        if (!parsed) {
            ERR_clear_error();
            return false;
        }
        BioPtr out(BIO_new(BIO_s_mem()));
        int ok = CMS_verify(parsed.get(), nullptr, nullptr, nullptr, out.get(),
                            CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
        ERR_clear_error();
        if (ok == 1 && content != nullptr) {
            char* data = nullptr;
            long n = BIO_get_mem_data(out.get(), &data);
            content->assign(data, static_cast<size_t>(n));
        }
        return ok == 1;
    };

    std::string content;
    EXPECT_TRUE(verify(envelope, &content));
    EXPECT_EQ(content, document);

    // Change one byte of the embedded document.
    auto tampered = envelope;
    const std::vector<unsigned char> document_bytes(document.begin(), document.end());
    auto at =
        std::search(tampered.begin(), tampered.end(), document_bytes.begin(), document_bytes.end());
    ASSERT_NE(at, tampered.end());
    *(at + 5) ^= 0x20;
    EXPECT_FALSE(verify(tampered, nullptr));
}

}  // namespace
