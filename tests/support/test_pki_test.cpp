// Checks that the test PKI makes what other tests rely on: chains that verify, the exact serial,
// subject and validity asked for, and PKCS#12 files with the requested contents.
#include "support/test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509_vfy.h>

#include <ctime>

namespace quorvel::test {
namespace {

using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>>;

// X509_V_OK when the certificate chains to the PKI's root through its intermediate.
int verify_against_root(const TestPki& pki, X509* cert) {
    StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), pki.root().cert.get());
    X509StackPtr untrusted(sk_X509_new_null());
    sk_X509_push(untrusted.get(), share(pki.intermediate().cert.get()).release());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get());
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

class TestPkiKeys : public ::testing::TestWithParam<KeyType> {};

TEST_P(TestPkiKeys, EndEntityChainsToRootAndCarriesTheKey) {
    const auto& pki = TestPki::shared();
    const Issued ee = pki.issue(GetParam());
    EXPECT_EQ(verify_against_root(pki, ee.cert.get()), X509_V_OK);
    EXPECT_EQ(X509_check_private_key(ee.cert.get(), ee.key.get()), 1);
    const int expected_id = [&] {
        switch (GetParam()) {
            case KeyType::Rsa2048:
            case KeyType::Rsa4096:
                return EVP_PKEY_RSA;
            case KeyType::P256:
            case KeyType::P384:
                return EVP_PKEY_EC;
            case KeyType::Ed25519:
                return EVP_PKEY_ED25519;
        }
        return 0;
    }();
    EXPECT_EQ(EVP_PKEY_get_base_id(ee.key.get()), expected_id);
}

INSTANTIATE_TEST_SUITE_P(AllKeys, TestPkiKeys,
                         ::testing::Values(KeyType::Rsa2048, KeyType::Rsa4096, KeyType::P256,
                                           KeyType::P384, KeyType::Ed25519),
                         [](const auto& p) { return key_type_test_name(p.param); });

TEST(TestPki, RsaKeysAreCachedButGenerateKeyIsFresh) {
    auto a = make_key(KeyType::Rsa2048);
    auto b = make_key(KeyType::Rsa2048);
    EXPECT_EQ(EVP_PKEY_eq(a.get(), b.get()), 1);
    auto c = generate_key(KeyType::P256);
    auto d = generate_key(KeyType::P256);
    EXPECT_NE(EVP_PKEY_eq(c.get(), d.get()), 1);
}

TEST(TestPki, SerialSubjectAndValidityAreAsRequested) {
    CertOptions options;
    options.subject = {{"CN", "Fulano de Tal: 123"}, {"O", "Empresa Ação"}, {"CN", "Segundo"}};
    options.serial = {0x9C, 0x01, 0x02};
    options.not_before_offset = 100;
    options.not_after_offset = 200;
    const std::time_t before = std::time(nullptr);
    const Issued ee = TestPki::shared().issue(KeyType::P256, options);
    const std::time_t after = std::time(nullptr);

    const ASN1_INTEGER* serial = X509_get0_serialNumber(ee.cert.get());
    unsigned char* der = nullptr;
    const int len = i2d_ASN1_INTEGER(serial, &der);
    EXPECT_EQ(Bytes(der, der + len), (Bytes{0x02, 0x04, 0x00, 0x9C, 0x01, 0x02}));
    OPENSSL_free(der);

    X509_NAME* subject = X509_get_subject_name(ee.cert.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 3);
    const ASN1_STRING* first = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(first)),
                          static_cast<std::size_t>(ASN1_STRING_length(first))),
              "Fulano de Tal: 123");
    const ASN1_STRING* org = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 1));
    EXPECT_EQ(ASN1_STRING_type(org), V_ASN1_UTF8STRING);

    // notBefore lies 100 s and notAfter 200 s after the moment of issuing.
    for (auto [field, offset] : {std::pair{X509_get0_notBefore(ee.cert.get()), 100},
                                 std::pair{X509_get0_notAfter(ee.cert.get()), 200}}) {
        EXPECT_GE(X509_cmp_time(field, nullptr), 0);
        std::time_t lower = before + offset - 1;
        std::time_t upper = after + offset + 1;
        EXPECT_EQ(X509_cmp_time(field, &lower), 1);
        EXPECT_EQ(X509_cmp_time(field, &upper), -1);
    }
}

TEST(TestPki, ZeroSerialIsEncodedAsZero) {
    CertOptions options;
    options.serial = {};
    const Issued ee = TestPki::shared().issue(KeyType::P256, options);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(ee.cert.get())), 0);
}

struct Parsed {
    bool ok = false;
    bool has_key = false;
    bool has_cert = false;
    int chain = 0;
};

Parsed parse(const Bytes& der, const char* password) {
    const unsigned char* p = der.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    Parsed result;
    if (!p12) {
        return result;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    result.ok = PKCS12_parse(p12.get(), password, &key, &cert, &ca) == 1;
    result.has_key = key != nullptr;
    result.has_cert = cert != nullptr;
    result.chain = ca ? sk_X509_num(ca) : 0;
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    return result;
}

TEST(TestPki, Pkcs12ContentsFollowTheOptions) {
    const auto& pki = TestPki::shared();
    const Issued ee = pki.issue(KeyType::P256);
    struct Case {
        const char* name;
        P12Options options;
        const char* open_with;
        Parsed expected;
    };
    const Case cases[] = {
        {"full", {}, "senha-de-teste", {true, true, true, 2}},
        {"wrong password", {}, "errada", {false, false, false, 0}},
        {"no chain", {.include_chain = false}, "senha-de-teste", {true, true, true, 0}},
        {"key only",
         {.include_cert = false, .include_chain = false},
         "senha-de-teste",
         {true, true, false, 0}},
        {"NULL password", {.password = std::nullopt}, nullptr, {true, true, true, 2}},
        {"empty password opened as NULL",
         {.password = std::string()},
         nullptr,
         {true, true, true, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed got = parse(make_pkcs12(ee, pki, c.options), c.open_with);
        EXPECT_EQ(got.ok, c.expected.ok);
        EXPECT_EQ(got.has_key, c.expected.has_key);
        EXPECT_EQ(got.has_cert, c.expected.has_cert);
        EXPECT_EQ(got.chain, c.expected.chain);
    }
}

TEST(TestPki, EmptyPkcs12AndTempDir) {
    std::filesystem::path kept;
    {
        TempDir dir;
        kept = dir.path();
        ASSERT_TRUE(std::filesystem::is_directory(kept));
        write_empty_pkcs12(dir / "empty.p12", std::string("x"));
        const Parsed got = parse(read_file(dir / "empty.p12"), "x");
        EXPECT_TRUE(got.ok);
        EXPECT_FALSE(got.has_key);
        EXPECT_FALSE(got.has_cert);
        EXPECT_EQ(got.chain, 0);
        write_cert_pem(dir / "c.pem", TestPki::shared().root().cert.get());
        write_key_der(dir / "k.der", TestPki::shared().root().key.get());
        EXPECT_GT(std::filesystem::file_size(dir / "k.der"), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace quorvel::test
