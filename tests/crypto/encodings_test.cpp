// The small encodings a key source needs: the SHA-256 DigestInfo and the ECDSA r||s <-> DER
// conversions, checked against byte examples and against OpenSSL's ECDSA_SIG encoding.
#include "core/errors.hpp"
#include "crypto/signer.hpp"
#include "crypto_test_helpers.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <random>

namespace quorvel::test {
namespace {

// The message of the InvalidValueError thrown by `call`, or "" when nothing is thrown.
template <typename Call>
std::string invalid_value_message(Call&& call) {
    try {
        call();
    } catch (const InvalidValueError& error) {
        return error.what();
    }
    return "";
}

TEST(Sha256DigestInfo, PrefixIsTheDerHeaderOfSha256DigestInfo) {
    EXPECT_EQ(to_hex(ByteView(SHA256_DIGESTINFO_PREFIX, sizeof SHA256_DIGESTINFO_PREFIX)),
              "3031300d060960864801650304020105000420");
    const Bytes zeros(32, 0);
    const Bytes info = sha256_digestinfo(zeros);
    ASSERT_EQ(info.size(), 51u);
    EXPECT_EQ(to_hex(info), "3031300d060960864801650304020105000420" + std::string(64, '0'));
}

TEST(Sha256DigestInfo, IsWhatAnRsaPkcs1SignatureOfTheDigestCarries) {
    // Sign a digest the standard way, open the signature with the public key, and compare the
    // recovered block with our DigestInfo.
    const auto key = make_key(KeyType::Rsa2048);
    const Bytes digest =
        hex_bytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes signature = reference_sign(key.get(), digest);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    Bytes recovered(512);
    std::size_t size = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered.data(), &size, signature.data(),
                                      signature.size()),
              1);
    recovered.resize(size);
    EXPECT_EQ(to_hex(recovered), to_hex(sha256_digestinfo(digest)));
}

TEST(Sha256DigestInfo, RefusesOtherLengths) {
    for (std::size_t n : {0u, 31u, 33u, 64u}) {
        const Bytes digest(n, 1);
        EXPECT_EQ(invalid_value_message([&] { sha256_digestinfo(digest); }),
                  "Digest SHA-256 deve ter 32 bytes, recebido " + std::to_string(n) + ".");
    }
}

TEST(EcdsaRawToDer, ByteExamples) {
    struct Case {
        const char* raw;
        const char* der;
    };
    const Case cases[] = {
        {"0102", "3006020101020102"},
        {"ff01", "30070202 00ff 020101"},
        {"0000", "3006020100020100"},
        {"00000001 00800000", "300902010102040080 0000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(ecdsa_raw_to_der(hex_bytes(c.raw))), to_hex(hex_bytes(c.der))) << c.raw;
    }
}

TEST(EcdsaRawToDer, HighBitGetsASignByteAndLeadingZerosAreDropped) {
    Bytes raw(64, 0x11);
    raw[0] = 0x80;
    Bytes der = ecdsa_raw_to_der(raw);
    ASSERT_EQ(der.size(), 71u);
    EXPECT_EQ(to_hex(ByteView(der).first(5)), "3045022100");
    EXPECT_EQ(der[5], 0x80);

    raw[0] = 0x00;
    raw[1] = 0x00;
    raw[2] = 0x05;
    der = ecdsa_raw_to_der(raw);
    EXPECT_EQ(to_hex(ByteView(der).first(4)), "3042021e");  // r in 30 bytes
}

TEST(EcdsaRawToDer, RefusesEmptyAndOddInput) {
    for (std::size_t n : {0u, 1u, 63u, 65u}) {
        const Bytes raw(n, 7);
        EXPECT_EQ(invalid_value_message([&] { ecdsa_raw_to_der(raw); }),
                  "Assinatura ECDSA bruta com tamanho inválido: " + std::to_string(n) + ".");
    }
}

// OpenSSL's DER of the ECDSA signature (r, s) given as r||s.
Bytes openssl_ecdsa_der(ByteView raw) {
    const int half = static_cast<int>(raw.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), half, nullptr),
                   BN_bin2bn(raw.data() + half, half, nullptr));
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(sig, &out);
    Bytes der(out, out + len);
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
    return der;
}

TEST(EcdsaEncodings, RoundTripAndAgreeWithOpenSslOverRandomInputs) {
    std::mt19937 rng(2024);
    for (int i = 0; i < 2000; ++i) {
        // Mostly curve sizes, some arbitrary ones up to 2x200 bytes (long-form lengths).
        const std::size_t sizes[] = {32, 48, 66, 1, 2, 3, 64, 100, 200};
        const std::size_t half = sizes[rng() % std::size(sizes)];
        Bytes raw(2 * half);
        for (auto& b : raw) {
            b = static_cast<std::uint8_t>(rng());
        }
        switch (i % 5) {
            case 0:
                raw[0] |= 0x80;
                break;  // r needs a sign byte
            case 1:
                std::fill_n(raw.begin(), half / 2 + 1, 0);
                break;  // r shortened
            case 2:
                std::fill(raw.begin() + static_cast<std::ptrdiff_t>(half), raw.end(), 0);
                break;  // s is zero
            default:
                break;
        }
        const Bytes der = ecdsa_raw_to_der(raw);
        ASSERT_EQ(to_hex(der), to_hex(openssl_ecdsa_der(raw))) << to_hex(raw);
        ASSERT_EQ(to_hex(ecdsa_der_to_raw(der, half)), to_hex(raw));
    }
}

TEST(EcdsaEncodings, RealSignatureConvertsBothWays) {
    const auto key = make_key(KeyType::P384);
    const Bytes digest(32, 0x42);
    const Bytes der = reference_sign(key.get(), digest);
    const Bytes raw = ecdsa_der_to_raw(der, 48);
    ASSERT_EQ(raw.size(), 96u);
    EXPECT_EQ(to_hex(ecdsa_raw_to_der(raw)), to_hex(der));
}

TEST(EcdsaDerToRaw, RefusesUndecodableOrOversizedInput) {
    const struct {
        const char* der;
        std::size_t size;
    } cases[] = {
        {"", 32},
        {"3006020101020102ff", 32},       // trailing byte
        {"300602010102", 32},             // truncated
        {"3006020101040102", 32},         // s is not an INTEGER
        {"30090201010201020201 03", 32},  // three integers
        {"3006020181020101", 32},         // negative r
        {"30050200020101", 32},           // empty INTEGER
        {"3007020200ff020101", 0},        // r does not fit into 0 bytes
        {"30080203010000020101", 2},      // r needs 3 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.der);
        EXPECT_THROW(ecdsa_der_to_raw(hex_bytes(c.der), c.size), InvalidValueError);
    }
}

}  // namespace
}  // namespace quorvel::test
