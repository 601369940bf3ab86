// The PKCS#12 file signer against real files made by the test PKI: loading, its failures and
// messages, signing with the file read again each time, and its log lines.
#include "crypto/pkcs12_signer.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "crypto/cades_sign.hpp"
#include "crypto/certificate.hpp"
#include "crypto_test_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/shell.hpp"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <thread>

namespace quorvel::test {
namespace {

using namespace std::chrono;

// The space and the accented letters make each load go through a password that is not plain ASCII.
// TearDown searches the captured log lines for this text and for WRONG_PASSWORD.
const std::string PASSWORD = "S3nh@ Ção";
const std::string WRONG_PASSWORD = "senha errada";
// These 32 bytes stand where a SHA-256 digest would. They are signed as they are and no document
// is hashed, so a signature over them must verify against the same 32 bytes.
const Bytes DIGEST(32, 0x5C);
// Expected as the message of a SignFailedError when the file no longer fits the certificate kept
// since loading: its key is another one, or the MAC it was loaded with is gone.
const std::string FILE_CHANGED =
    "O arquivo do certificado foi alterado desde que foi carregado. Carregue o certificado "
    "novamente.";
// One text serves a wrong password, a damaged file and an unsupported algorithm alike. The tests
// therefore tell these causes apart by the logged reason, not by the message.
const std::string DECODE_REFUSED =
    "Não foi possível carregar o certificado. Verifique se a senha está correta e se o arquivo é "
    "um PFX/P12 válido.";

class Pkcs12SignerTest : public ::testing::Test {
protected:
    // The level is lowered to debug because some tests look for debug lines such as the
    // unexpected-error ones. The previous level is saved first so that TearDown can put it back
    // for the tests that follow in the same process.
    void SetUp() override {
        previous_level_ = logging::current_level();
        logging::set_level(spdlog::level::debug);
        capture_ = std::make_unique<LogCapture>();
    }
    // Runs after each test of the fixture, so a new test gets the check for logged passwords
    // without asking for it. It looks at the records the capture still holds. In a test that
    // clears the capture, these are the ones since the last clear.
    void TearDown() override {
        for (const auto& record : capture_->records()) {
            for (const std::string& secret : {PASSWORD, WRONG_PASSWORD}) {
                EXPECT_EQ(record.message.find(secret), std::string::npos)
                    << "password logged: " << record.message;
            }
        }
        // Undoes SetUp in reverse order: the capture ends first, then the level goes back.
        capture_.reset();
        logging::set_level(previous_level_);
    }

    // Options that carry "senha-de-teste" are written with PASSWORD instead, so most tests can
    // leave the password out and still load with PASSWORD. An absent password or any other text is
    // kept as given, which the test of files without a password relies on. Calls that go straight
    // to write_pkcs12 skip this step and have to name PASSWORD themselves.
    std::string write(const std::string& name, const Issued& entity, P12Options options = {}) {
        if (options.password && *options.password == "senha-de-teste") {
            options.password = PASSWORD;
        }
        const auto path = dir_ / name;
        write_pkcs12(path, entity, pki_, options);
        return path.string();
    }

    // The whole message must match, not a part of it, and so must the level. The logger's name is
    // not compared.
    bool logged(spdlog::level::level_enum level, const std::string& text) {
        for (const auto& record : capture_->records()) {
            if (record.level == level && record.message == text) {
                return true;
            }
        }
        return false;
    }
    // The refusal warnings logged since the capture was last cleared.
    std::vector<std::string> refusals() const {
        // Filters by logger, level and event name together, and keeps the order in which the lines
        // were logged. The trailing space in the prefix keeps out an event whose name merely
        // begins the same way.
        std::vector<std::string> found;
        for (const auto& record : capture_->records()) {
            if (record.logger == "quorvel.crypto.a1_loader" &&
                record.level == spdlog::level::warn &&
                record.message.starts_with("a1_loader.decode_refused ")) {
                found.push_back(record.message);
            }
        }
        return found;
    }
    // For lines whose ending is not fixed, such as those that carry an error text. Searching with
    // rfind from position 0 can match only at the start of the message, so the prefix found
    // further inside does not count.
    bool logged_prefix(spdlog::level::level_enum level, const std::string& prefix) {
        for (const auto& record : capture_->records()) {
            if (record.level == level && record.message.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // One PKI is shared by the tests, so certificates issued in different tests chain to the same
    // root. The directory belongs to the fixture object, which GoogleTest builds anew for each
    // test, so equal file names such as "a1.pfx" in two tests do not meet.
    const TestPki& pki_ = TestPki::shared();
    TempDir dir_;
    std::unique_ptr<LogCapture> capture_;
    spdlog::level::level_enum previous_level_ = spdlog::level::info;
};

// The user message of the SignerError thrown by `call`, checking its type.
template <typename Error, typename Call>
std::string failure_of(Call&& call) {
    // The expected type is caught first. Any other standard exception becomes an "unexpected
    // failure: ..." text and a call that returns becomes "no failure", so one EXPECT_EQ on the
    // result checks both type and message, and a mismatch shows what happened instead. A class
    // derived from Error is accepted as Error too.
    try {
        call();
    } catch (const Error& error) {
        return error.user_message();
    } catch (const std::exception& other) {
        return std::string("unexpected failure: ") + other.what();
    }
    return "no failure";
}

// Checks the signature against the digest itself: EVP_PKEY_verify does not hash its input. A
// signer that hashed the 32 bytes a second time would therefore fail here. The certificate
// supplies only its public key; its validity and its chain play no part.
bool verifies(const X509* cert, ByteView digest, ByteView signature) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, X509_get0_pubkey(cert), nullptr));
    EVP_PKEY_verify_init(ctx.get());
    // Padding is an RSA setting that an EC key context does not take, so it is set for RSA alone.
    // PKCS#1 v1.5 is the scheme the signer has to use for the check to pass.
    if (EVP_PKEY_is_a(X509_get0_pubkey(cert), "RSA")) {
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    }
    // Names the hash the digest came from. For RSA it is part of what the padding encodes, so a
    // signature made under another hash's name is rejected even when the 32 bytes agree.
    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    // EVP_PKEY_verify returns 1 for a match, 0 for a mismatch and may return a negative number on
    // other errors. Comparing with 1 turns both of the latter into false, where a plain conversion
    // to bool would take a negative result for success.
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                           digest.size()) == 1;
}

// The chain leaves out the signer's own certificate and runs from its issuer upwards: the
// intermediate at position 0, the root at position 1. Certificates are compared by content with
// X509_cmp, because the loader holds its own objects decoded from the file.
TEST_F(Pkcs12SignerTest, LoadsCertificateAndChainAndLogsTheLoad) {
    const Issued identity = pki_.issue(KeyType::Rsa2048);
    const std::string path = write("a1.pfx", identity);
    const Pkcs12Signer loader(path, PASSWORD);
    EXPECT_EQ(X509_cmp(loader.certificate(), identity.cert.get()), 0);
    ASSERT_EQ(loader.chain().size(), 2u);
    EXPECT_EQ(X509_cmp(loader.chain()[0].get(), pki_.intermediate().cert.get()), 0);
    EXPECT_EQ(X509_cmp(loader.chain()[1].get(), pki_.root().cert.get()), 0);
    EXPECT_TRUE(logged(spdlog::level::info,
                       "a1_loader.certificate_loaded path=" + path + " algorithm=RSA"));

    // A file with no further certificates is still a good file: loading succeeds and the chain is
    // simply empty.
    const std::string no_chain = write("no-chain.p12", identity, {.include_chain = false});
    EXPECT_TRUE(Pkcs12Signer(no_chain, PASSWORD).chain().empty());
}

// Each broken file is made from the same identity or by hand, then loaded through the constructor.
// The type must be CertificateInvalidError in each case; only the message changes with the cause.
TEST_F(Pkcs12SignerTest, LoadingFailuresCarryTheirMessages) {
    const Issued identity = pki_.issue(KeyType::P256);
    const std::string good = write("good.pfx", identity);
    const std::string cert_only =
        write("cert-only.pfx", identity, {.include_key = false, .include_chain = false});
    const std::string cert_only_with_chain =
        write("cert-chain.pfx", identity, {.include_key = false});
    const std::string key_only =
        write("key-only.pfx", identity, {.include_cert = false, .include_chain = false});
    write_empty_pkcs12(dir_ / "empty.pfx", PASSWORD);
    write_file(dir_ / "garbage.pfx", as_bytes("this is not PKCS#12"));
    write_file(dir_ / "zero.pfx", {});
    Bytes truncated = read_file(good);
    // Half a file still begins like a real PKCS#12 file but ends long before the length its first
    // bytes announce.
    truncated.resize(truncated.size() / 2);
    write_file(dir_ / "truncated.pfx", truncated);
    // The path exists but cannot be read as a file, which must give another message than a path
    // that does not exist.
    std::filesystem::create_directory(dir_ / "folder.pfx");

    const std::string refused =
        "Não foi possível carregar o certificado. Verifique se a senha está correta e se o "
        "arquivo é um PFX/P12 válido.";
    const std::string unreadable =
        "Não foi possível carregar o certificado. Verifique o arquivo e tente novamente.";
    struct Case {
        std::string path;
        std::string password;
        std::string message;
    };
    const std::string missing = (dir_ / "missing.pfx").string();
    // The order of the loader's checks shows in the last rows. A file holding only a key and a
    // file holding nothing both report the missing certificate, so that lack is told before a
    // missing key. The two files with a certificate but no key report the key, and the chain
    // certificates in the second of them make no difference.
    const Case cases[] = {
        {good, "senha errada", refused},
        {good, "", refused},
        {(dir_ / "garbage.pfx").string(), PASSWORD, refused},
        {(dir_ / "zero.pfx").string(), PASSWORD, refused},
        {(dir_ / "truncated.pfx").string(), PASSWORD, refused},
        {(dir_ / "folder.pfx").string(), PASSWORD, unreadable},
        {missing, PASSWORD, "Arquivo não encontrado: " + missing},
        {(dir_ / "empty.pfx").string(), PASSWORD, "Nenhum certificado encontrado no arquivo PFX."},
        {key_only, PASSWORD, "Nenhum certificado encontrado no arquivo PFX."},
        {cert_only, PASSWORD, "Nenhuma chave privada encontrada no arquivo PFX."},
        {cert_only_with_chain, PASSWORD, "Nenhuma chave privada encontrada no arquivo PFX."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(failure_of<CertificateInvalidError>([&] { Pkcs12Signer(c.path, c.password); }),
                  c.message);
    }
    // Besides the message for the user, at least one of the failures above must have left its
    // technical cause in a debug line.
    EXPECT_TRUE(logged_prefix(spdlog::level::debug, "a1_loader.load_unexpected_error: "));
}

// PKCS#12 derives its keys differently for an absent password and for an empty one, so the two
// files are not protected alike although a user sees no difference. The loader gets "" for both
// and has to open both, for loading and again for signing.
TEST_F(Pkcs12SignerTest, FilesWithoutAPasswordOpenWithTheEmptyPassword) {
    const Issued identity = pki_.issue(KeyType::P256);
    for (const auto& [name, password] :
         {std::pair{"null.pfx", std::optional<std::string>()},
          std::pair{"empty-string.pfx", std::optional<std::string>("")}}) {
        SCOPED_TRACE(name);
        const std::string path = write(name, identity, {.password = password});
        Pkcs12Signer loader(path, "");
        EXPECT_TRUE(verifies(loader.certificate(), DIGEST, loader.sign(DIGEST)));
        // Comparing rfind with 0 asks whether the message begins with this text. Any other
        // outcome, "no failure" included, gives npos and fails the check.
        EXPECT_EQ(failure_of<CertificateInvalidError>([&] {
                      Pkcs12Signer(path, "x");
                  }).rfind("Não foi possível carregar o certificado. Verifique se a senha", 0),
                  0u);
    }
}

// Caught by hand rather than through failure_of, since the exception also carries the expiry
// instant and that has to be compared with the certificate's own notAfter.
TEST_F(Pkcs12SignerTest, ExpiredCertificateIsRefusedWithItsDate) {
    CertOptions options;
    options.not_before_at = sys_days(2020y / 1 / 1);
    // This is the last second of 5 March 2024 in UTC. The message must show 05/03/2024, day first
    // and with zeros; rounding up or converting to a zone ahead of UTC would give 06/03/2024.
    options.not_after_at = sys_days(2024y / 3 / 5) + 23h + 59min + 59s;
    const std::string path = write("expired.pfx", pki_.issue(KeyType::P256, options));
    try {
        Pkcs12Signer loader(path, PASSWORD);
        ADD_FAILURE() << "expired certificate loaded";
    } catch (const CertificateExpiredError& error) {
        EXPECT_EQ(error.expired_at(), *options.not_after_at);
        EXPECT_EQ(error.user_message(), "Certificado vencido em 05/03/2024.");
    }
    CertOptions just_expired;
    // One second in the past is enough to be refused, so the check compares instants and not days.
    just_expired.not_after_offset = -1;
    const std::string recent = write("recent.pfx", pki_.issue(KeyType::P256, just_expired));
    EXPECT_THROW(Pkcs12Signer(recent, PASSWORD), CertificateExpiredError);
}

// The validity starts a day from now and ends a day after that. Loading looks at the end of the
// validity only, so such a certificate loads and its signature verifies.
TEST_F(Pkcs12SignerTest, NotYetValidLoadsAndSigns) {
    CertOptions options;
    options.not_before_offset = 24 * 3600;
    options.not_after_offset = 48 * 3600;
    const std::string path = write("future.pfx", pki_.issue(KeyType::Rsa2048, options));
    Pkcs12Signer loader(path, PASSWORD);
    EXPECT_TRUE(verifies(loader.certificate(), DIGEST, loader.sign(DIGEST)));
}

// Expiry is checked when the file is loaded, not at each signature. A signer created in time keeps
// working after notAfter passes, even though sign reads the file again.
TEST_F(Pkcs12SignerTest, CertificateExpiringWhileActiveGoesOnSigning) {
    CertOptions options;
    // A few seconds of validity: notAfter is cut to whole seconds, and writing and loading the
    // file must finish before it passes even on a busy machine.
    options.not_after_offset = 3;
    const std::string path = write("short.pfx", pki_.issue(KeyType::P256, options));
    Pkcs12Signer loader(path, PASSWORD);
    const auto not_after = asn1_time_to_utc(X509_get0_notAfter(loader.certificate()));
    // Waits until notAfter is surely past, in steps of 50 ms. The instant comes from the loaded
    // certificate and not from the offset, because it was cut to whole seconds and may be up to a
    // second earlier than three seconds after issue.
    while (system_clock::now() <= not_after + 10ms) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(verifies(loader.certificate(), DIGEST, loader.sign(DIGEST)));
}

// The key type is no reason to refuse the file; it is refused only once a signature is asked for.
// The name in the error, ED25519, is the same one the load line reports as the algorithm.
TEST_F(Pkcs12SignerTest, Ed25519LoadsButRefusesToSign) {
    const std::string path = write("ed.pfx", pki_.issue(KeyType::Ed25519));
    Pkcs12Signer loader(path, PASSWORD);
    EXPECT_TRUE(logged(spdlog::level::info,
                       "a1_loader.certificate_loaded path=" + path + " algorithm=ED25519"));
    EXPECT_EQ(failure_of<SignFailedError>([&] { loader.sign(DIGEST); }),
              "Tipo de chave não suportado: ED25519");
    // Through the envelope function the same error must arrive with its type and text unchanged,
    // not wrapped in a more general one.
    EXPECT_EQ(failure_of<SignFailedError>([&] {
                  sign_bytes_cades_attached(as_bytes("doc"),
                                            std::make_shared<Pkcs12Signer>(path, PASSWORD));
              }),
              "Tipo de chave não suportado: ED25519");
}

// PKCS#1 v1.5 padding has no random part, so signing the same digest twice gives equal bytes.
// ECDSA uses a fresh random number each time, so two signatures differ while both verify.
TEST_F(Pkcs12SignerTest, RsaSignaturesAreDeterministicAndEcdsaRandomised) {
    for (KeyType type : {KeyType::Rsa2048, KeyType::Rsa4096, KeyType::P256, KeyType::P384}) {
        SCOPED_TRACE(key_type_label(type));
        const std::string path = write(key_type_test_name(type) + ".pfx", pki_.issue(type));
        Pkcs12Signer loader(path, PASSWORD);
        const Bytes first = loader.sign(DIGEST);
        const Bytes second = loader.sign(DIGEST);
        EXPECT_TRUE(verifies(loader.certificate(), DIGEST, first));
        EXPECT_TRUE(verifies(loader.certificate(), DIGEST, second));
        const bool rsa = type == KeyType::Rsa2048 || type == KeyType::Rsa4096;
        // One comparison covers both kinds of key: equality is required for RSA and forbidden for
        // ECDSA.
        EXPECT_EQ(first == second, rsa);
        if (rsa) {
            // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key, since 256
            // * 8 = 2048, and 512 bytes for a 4096-bit one.
            EXPECT_EQ(first.size() * 8, static_cast<std::size_t>(EVP_PKEY_get_bits(
                                            X509_get0_pubkey(loader.certificate()))));
            // Comparing with a signature made outside the loader is possible because RSA is
            // deterministic and make_key returns the very RSA key the identity was issued with.
            // With a new key per call this line would fail.
            EXPECT_EQ(first, reference_sign(make_key(type).get(), DIGEST));
        } else {
            EXPECT_EQ(first[0], 0x30);  // DER ECDSA-Sig-Value
        }
        // A different digest does not verify with this signature: the digest is not re-hashed.
        Bytes other = DIGEST;
        // Flips the lowest bit of the first byte, 0x5C to 0x5D, and leaves the length at 32, so
        // the refusal comes from the content alone.
        other[0] ^= 1;
        EXPECT_FALSE(verifies(loader.certificate(), other, first));
    }
}

// The signer takes exactly 32 bytes. One byte less, one more, none at all, or 64, the length of a
// SHA-512 digest, are refused alike with SignFailedError. The user sees the general message, and
// the cause goes to a debug line.
TEST_F(Pkcs12SignerTest, DigestOfWrongLengthFailsWithTheGenericMessage) {
    Pkcs12Signer loader(write("p.pfx", pki_.issue(KeyType::P256)), PASSWORD);
    for (std::size_t n : {0u, 31u, 33u, 64u}) {
        const Bytes digest(n, 1);
        EXPECT_EQ(failure_of<SignFailedError>([&] { loader.sign(digest); }),
                  "Falha ao realizar a assinatura digital.");
    }
    EXPECT_TRUE(logged_prefix(spdlog::level::debug, "a1_loader.sign_unexpected_error: "));
}

// One signer object lives through the whole test while the file under its path changes. The
// certificate stays the one read at loading; the key is looked for in the file at each signature.
// No failure may leave the signer unusable, which is why the file is put back after several steps
// and signing is tried again.
TEST_F(Pkcs12SignerTest, FileIsReadAgainForEverySignature) {
    const Issued first = pki_.issue(KeyType::P256);
    const std::string path = write("a1.pfx", first);
    const auto loader = std::make_shared<Pkcs12Signer>(path, PASSWORD);
    const std::filesystem::path moved = dir_ / "moved.pfx";

    // Moved away: the next signature fails, the signer stays usable once the file is back.
    std::filesystem::rename(path, moved);
    EXPECT_EQ(failure_of<CertificateInvalidError>([&] { loader->sign(DIGEST); }),
              "Arquivo não encontrado: " + path);
    EXPECT_EQ(failure_of<CertificateInvalidError>(
                  [&] { sign_bytes_cades_attached(as_bytes("doc"), loader); }),
              "Arquivo não encontrado: " + path);
    std::filesystem::rename(moved, path);
    // No new signer is made: the one that has just failed twice must work again by itself.
    EXPECT_TRUE(verifies(first.cert.get(), DIGEST, loader->sign(DIGEST)));

    // Replaced by a folder: unreadable.
    std::filesystem::rename(path, moved);
    std::filesystem::create_directory(path);
    EXPECT_EQ(failure_of<CertificateInvalidError>([&] { loader->sign(DIGEST); }),
              "Não foi possível carregar o certificado. Verifique o arquivo e tente novamente.");
    // The empty folder has to go, or the next write could not create a file under this path.
    std::filesystem::remove(path);

    // Replaced by a file holding only a certificate: no key to sign with.
    write_pkcs12(path, first, pki_, {.password = PASSWORD, .include_key = false});
    // The same lack gives another type here than at loading: the constructor throws
    // CertificateInvalidError for a file without a key, sign throws CertificateNotConfiguredError.
    EXPECT_THROW(loader->sign(DIGEST), CertificateNotConfiguredError);

    // Replaced by another identity's file with the same password: its key does not sign in the
    // name of the certificate kept, and the signer signs again once the file is back.
    const Issued second = pki_.issue(KeyType::P256);
    // The password is the same, so the MAC check and the decryption both succeed. Only comparing
    // the new key with the certificate kept in the signer can tell that the file is another
    // holder's.
    write_pkcs12(path, second, pki_, {.password = PASSWORD});
    EXPECT_EQ(failure_of<SignFailedError>([&] { loader->sign(DIGEST); }), FILE_CHANGED);
    EXPECT_EQ(
        failure_of<SignFailedError>([&] { sign_bytes_cades_attached(as_bytes("doc"), loader); }),
        FILE_CHANGED);
    // The refused file must not have replaced the certificate, otherwise the next signature would
    // go out under the second identity.
    EXPECT_EQ(X509_cmp(loader->certificate(), first.cert.get()), 0);
    write_pkcs12(path, first, pki_, {.password = PASSWORD});
    const auto [envelope, instant] = sign_bytes_cades_attached(as_bytes("doc"), loader);
    EXPECT_TRUE(verify_with_openssl(envelope, pki_.root().cert.get()).ok);
}

// Two independent implementations check each envelope, so a mistake OpenSSL would both make and
// accept can still be caught by GnuTLS. The content taken out of the envelope is compared too,
// since a verified signature alone does not show that the whole document is inside.
TEST_F(Pkcs12SignerTest, EnvelopesMadeWithTheFileVerify) {
    for (KeyType type : {KeyType::Rsa2048, KeyType::P256, KeyType::P384}) {
        SCOPED_TRACE(key_type_label(type));
        const Issued identity = pki_.issue(type, CertOptions::with_cn("Fulano de Tal:12345678900"));
        const auto loader = std::make_shared<Pkcs12Signer>(
            write(key_type_test_name(type) + ".p12", identity), PASSWORD);
        const Bytes document(4096, 0xEE);
        const auto [envelope, instant] = sign_bytes_cades_attached(document, loader);
        const Verification openssl = verify_with_openssl(envelope, pki_.root().cert.get());
        EXPECT_TRUE(openssl.ok) << openssl.detail;
        EXPECT_TRUE(openssl.content == document);
        const Verification gnutls = verify_with_gnutls(envelope, pki_.root().cert.get());
        EXPECT_TRUE(gnutls.ok) << gnutls.detail;
        // The expected policy identifier is asked for with a flag that says whether the key is RSA
        // 2048, and is compared byte for byte in hex.
        EXPECT_EQ(to_hex(signed_attribute_value(parse_envelope(envelope), ID_SIG_POLICY_ID)),
                  policy_id_hex_for(type == KeyType::Rsa2048));
    }
}

// One safe of a file made by hand: its keys, each shrouded with the password, the certificate of
// `holder` beside its key; the safe itself encrypted with the password or not.
struct SafeLayout {
    // Pointers that own nothing: the identities must outlive the layout. Their order is the order
    // of the key bags in the safe, and a test can depend on whose key comes first.
    std::vector<const Issued*> keys;
    bool encrypted = false;
};

// A PKCS#12 file of the given safes, with a MAC computed with the password.
void write_laid_out(const std::filesystem::path& path, const Issued& holder,
                    const std::vector<SafeLayout>& layout, const std::string& password) {
    // OpenSSL's add functions create the stack when they are given a null one, so both stacks
    // start as null. Each safe is built from its bags and appended, then the safes are joined into
    // one file and the MAC is added last, over the finished contents.
    STACK_OF(PKCS7)* safes = nullptr;
    for (const SafeLayout& safe : layout) {
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        for (const Issued* entity : safe.keys) {
            unsigned char id[EVP_MAX_MD_SIZE];
            unsigned int id_size = 0;
            // The SHA-1 of the certificate serves as the local key id. The same value is put on
            // the key bag and on the certificate bag, which is how a PKCS#12 file marks the two as
            // belonging together.
            X509_digest(entity->cert.get(), EVP_sha1(), id, &id_size);
            PKCS12_SAFEBAG* key = PKCS12_add_key(&bags, entity->key.get(), 0, PKCS12_DEFAULT_ITER,
                                                 NID_aes_256_cbc, password.c_str());
            PKCS12_add_localkeyid(key, id, static_cast<int>(id_size));
            // Compares addresses, so the holder must be the same object that is listed in the
            // safe; an equal copy would leave its certificate out. Other keys get no certificate,
            // though they still carry an id.
            if (entity == &holder) {
                PKCS12_SAFEBAG* cert = PKCS12_add_cert(&bags, entity->cert.get());
                PKCS12_add_localkeyid(cert, id, static_cast<int>(id_size));
            }
        }
        // The value -1 makes a safe without encryption. With AES-256-CBC the whole safe is
        // encrypted, and a key inside is then encrypted twice, because its bag is already
        // shrouded.
        PKCS12_add_safe(&safes, bags, safe.encrypted ? NID_aes_256_cbc : -1, PKCS12_DEFAULT_ITER,
                        password.c_str());
        // PKCS12_add_safe encodes the bags into the safe and does not take the stack over, so the
        // stack is freed here for each safe.
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    Pkcs12Ptr p12(PKCS12_add_safes(safes, 0));
    sk_PKCS7_pop_free(safes, PKCS7_free);
    // A failed ASSERT returns from this function only, not from the test that called it. Callers
    // check HasFatalFailure afterwards, or they would go on with a file that was not written.
    ASSERT_TRUE(p12);
    ASSERT_EQ(
        PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr),
        1);
    // With a null pointer i2d_PKCS12 allocates the buffer itself, and OPENSSL_free must release it
    // once the bytes are written out. The size is checked first because a negative result would
    // become a huge length in the cast.
    unsigned char* der = nullptr;
    const int size = i2d_PKCS12(p12.get(), &der);
    ASSERT_GT(size, 0);
    write_file(path, ByteView(der, static_cast<std::size_t>(size)));
    OPENSSL_free(der);
}

// Files laid out otherwise than the usual one (key alone in the plain safe, certificates in the
// encrypted one): the key beside the certificate inside the encrypted safe, or two keys. Each
// signature is still made with the holder's key.
TEST_F(Pkcs12SignerTest, KeysWhereverTheFileKeepsThemSign) {
    // EC keys: the test PKI hands out one RSA key for all, and the two keys must differ.
    const Issued holder = pki_.issue(KeyType::P256, CertOptions::with_cn("Titular A1"));
    // This key never has its certificate in the file, so the loader must pair the holder's
    // certificate with the right key of the two.
    const Issued other = pki_.issue(KeyType::P256, CertOptions::with_cn("Outra chave"));
    const struct {
        const char* label;
        std::vector<SafeLayout> safes;
    } layouts[] = {
        {"key and certificate in one encrypted safe", {{{&holder}, true}}},
        {"two keys outside the encrypted safes, the holder's first", {{{&holder, &other}, false}}},
    };
    int index = 0;
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.label);
        const auto path = dir_ / ("layout-" + std::to_string(index++) + ".pfx");
        write_laid_out(path, holder, layout.safes, PASSWORD);
        if (HasFatalFailure()) {
            return;
        }

        const auto loader = std::make_shared<Pkcs12Signer>(path.string(), PASSWORD);
        ASSERT_EQ(X509_cmp(loader->certificate(), holder.cert.get()), 0);
        // Checking against the holder's certificate shows which key was used: a signature made
        // with the other key would not verify.
        EXPECT_TRUE(verifies(holder.cert.get(), DIGEST, loader->sign(DIGEST)));
    }
}

// A file written over the one loaded, by whatever path its key would take: a key that is not the
// loaded certificate's never signs in its name, and a file that lost its MAC is not read for a
// key at all. The holder's own file written again in another layout still signs.
TEST_F(Pkcs12SignerTest, AFileReplacedSinceItWasLoadedSignsNothing) {
#if defined(_WIN32)
    GTEST_SKIP() << "some of the files are made by the openssl command, which a Windows program "
                    "cannot run";
#endif
    // EC keys: the test PKI hands out one RSA key for all, and the keys must differ.
    const Issued holder = pki_.issue(KeyType::P256, CertOptions::with_cn("Titular A1"));
    const Issued other = pki_.issue(KeyType::P256, CertOptions::with_cn("Outro titular"));
    const Issued third = pki_.issue(KeyType::P256, CertOptions::with_cn("Terceira chave"));

    enum class Kind {
        usual,          // the key alone in a plain safe, certificates in an encrypted one
        one_encrypted,  // key and certificate together in one encrypted safe
        two_keys,       // the identity's key first, then another's, in a plain safe
        no_mac,         // no MAC, contents encrypted with the password
        bare,           // no MAC and no encryption at all: no password needed
    };
    // Writes the identity's file in the given layout over whatever is at the path. The same
    // function makes the file that is loaded and the one that replaces it, so a case is fully
    // described by two kinds and an owner.
    const auto write_as = [&](const std::filesystem::path& path, const Issued& identity,
                              Kind kind) {
        switch (kind) {
            case Kind::usual:
                write_pkcs12(path, identity, pki_, {.password = PASSWORD});
                break;
            case Kind::one_encrypted:
                write_laid_out(path, identity, {{{&identity}, true}}, PASSWORD);
                break;
            case Kind::two_keys:
                // The second key depends on the identity. For the holder it is the third key; for
                // the other identity it is the holder's own. The replacement then holds the
                // holder's key in second place beside the other's certificate, and must be refused
                // all the same: finding the right key somewhere in the file is not enough.
                write_laid_out(path, identity,
                               {{{&identity, &identity == &holder ? &third : &holder}, false}},
                               PASSWORD);
                break;
            case Kind::no_mac:
                write_pkcs12_with_openssl(path, identity, PASSWORD, "-nomac");
                break;
            case Kind::bare:
                write_pkcs12_with_openssl(path, identity, PASSWORD,
                                          "-nomac -keypbe NONE -certpbe NONE");
                break;
        }
    };

    struct Case {
        const char* label;
        Kind loaded;         // the holder's file as it was loaded
        Kind replacement;    // what is written over it
        bool other_holder;   // the replacement is another identity's
        const char* reason;  // the refusal logged; null when the signature goes ahead
    };
    // Losing the MAC is judged before the key: a file loaded with one and replaced by one without
    // it gives mac_removed, even when it is the holder's own. If the loaded file had no MAC
    // either, there is nothing to lose, and the key comparison decides with key_mismatch. The last
    // two rows show that a new layout by itself is no reason to refuse, as long as the key found
    // is the holder's.
    const Case cases[] = {
        {"key alone in a plain safe, MAC: the key that is decrypted by itself", Kind::usual,
         Kind::usual, true, "key_mismatch"},
        {"key inside an encrypted safe: the whole file decoded", Kind::usual, Kind::one_encrypted,
         true, "key_mismatch"},
        {"two keys, another identity's first and the holder's second: the whole file decoded",
         Kind::usual, Kind::two_keys, true, "key_mismatch"},
        {"no MAC and no encryption over a file that had a MAC", Kind::usual, Kind::bare, true,
         "mac_removed"},
        {"the holder's own file without its MAC", Kind::usual, Kind::no_mac, false, "mac_removed"},
        {"no MAC and no encryption over a file loaded without a MAC", Kind::no_mac, Kind::bare,
         true, "key_mismatch"},
        {"no MAC, encrypted with the same password, over a file loaded without a MAC", Kind::no_mac,
         Kind::no_mac, true, "key_mismatch"},
        {"the holder's own file in another layout", Kind::usual, Kind::one_encrypted, false,
         nullptr},
        {"the holder's own file, two keys, the holder's first", Kind::usual, Kind::two_keys, false,
         nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = dir_ / ("replaced-" + std::to_string(index++) + ".pfx");
        write_as(path, holder, c.loaded);
        // The signer has to be created between the two writes, so that it keeps the holder's
        // certificate and whether that first file had a MAC.
        const auto loader = std::make_shared<Pkcs12Signer>(path.string(), PASSWORD);
        ASSERT_EQ(X509_cmp(loader->certificate(), holder.cert.get()), 0);
        write_as(path, c.other_holder ? other : holder, c.replacement);
        if (HasFatalFailure()) {
            return;
        }
        // Drops the lines of the load, so that the count below sees only what the signatures
        // logged.
        capture_->clear();

        if (c.reason == nullptr) {
            EXPECT_TRUE(verifies(holder.cert.get(), DIGEST, loader->sign(DIGEST)));
            continue;
        }
        EXPECT_EQ(failure_of<SignFailedError>([&] { loader->sign(DIGEST); }), FILE_CHANGED);
        EXPECT_EQ(failure_of<SignFailedError>(
                      [&] { sign_bytes_cades_attached(as_bytes("doc"), loader); }),
                  FILE_CHANGED);
        const std::string line =
            "a1_loader.file_changed path=" + path.string() + " reason=" + c.reason;
        std::size_t lines = 0;
        for (const auto& record : capture_->records()) {
            lines += record.message.starts_with("a1_loader.file_changed ") ? 1 : 0;
        }
        // One line for each of the two refused attempts, the direct one and the one through the
        // envelope. The count is needed because the search for the exact line below would also be
        // content with one.
        EXPECT_EQ(lines, 2u);
        EXPECT_TRUE(logged(spdlog::level::warn, line)) << line;
        EXPECT_EQ(X509_cmp(loader->certificate(), holder.cert.get()), 0);
    }
}

// Both threads use the same signer object, and each signature reads the file and its key anew. The
// workers only count; the comparison is made after both joins, with 2 threads of 20 signatures
// giving 40. An exception in a worker is not caught and would end the program.
TEST_F(Pkcs12SignerTest, ConcurrentSignaturesShareNothing) {
    const Issued identity = pki_.issue(KeyType::P256);
    Pkcs12Signer loader(write("c.pfx", identity), PASSWORD);
    std::atomic<int> good{0};
    auto work = [&] {
        for (int i = 0; i < 20; ++i) {
            if (verifies(identity.cert.get(), DIGEST, loader.sign(DIGEST))) {
                ++good;
            }
        }
    };
    std::thread a(work);
    std::thread b(work);
    a.join();
    b.join();
    EXPECT_EQ(good.load(), 40);
}

// The bytes of `data` with every occurrence of `from` replaced by `to` (same
// length); fails the test when there is none.
Bytes patched(Bytes data, const std::string& from_hex, const std::string& to_hex) {
    // Equal length matters because the copy overwrites in place and the DER lengths around the
    // bytes are not adjusted. Turning the last byte of an object identifier from 06 to 09, for
    // example, leaves its length byte 0a true. A missing pattern is a non-fatal failure, so the
    // unchanged data is still returned.
    const Bytes from = hex_bytes(from_hex);
    const Bytes to = hex_bytes(to_hex);
    int replaced = 0;
    for (auto at = std::search(data.begin(), data.end(), from.begin(), from.end());
         at != data.end(); at = std::search(at + 1, data.end(), from.begin(), from.end())) {
        std::copy(to.begin(), to.end(), at);
        ++replaced;
    }
    EXPECT_GT(replaced, 0) << from_hex;
    return data;
}

// The same file with its MAC computed again with the password, so that a change
// to its contents is not caught by the MAC first.
Bytes with_new_mac(ByteView der, const std::string& password) {
    // d2i_PKCS12 moves the pointer it is given past what it has read, hence the separate cursor.
    // The MAC covers the encoded contents as they stand, so it can be computed without decrypting
    // them, and an altered algorithm identifier inside stays as it was patched.
    const unsigned char* cursor = der.data();
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size())));
    if (!p12 ||
        PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, 2048, EVP_sha256()) != 1) {
        // Thrown rather than asserted, because a fatal assertion can only be used in a function
        // that returns void.
        throw std::runtime_error(openssl_error_text("cannot compute the MAC again"));
    }
    unsigned char* out = nullptr;
    const int len = i2d_PKCS12(p12.get(), &out);
    // The bytes are copied before the buffer OpenSSL allocated is freed.
    Bytes encoded(out, out + len);
    OPENSSL_free(out);
    return encoded;
}

// Files as the openssl command writes them with the options other tools use, older formats
// first. Each opens with its
// password, gives the holder's certificate and the chain from its issuer up to the root whatever
// the file's order, and signs envelopes that OpenSSL and GnuTLS verify.
TEST_F(Pkcs12SignerTest, FilesInTheFormatsOtherToolsWriteOpenAndSign) {
#if defined(_WIN32)
    GTEST_SKIP() << "the files are made by the openssl command, which a Windows program cannot "
                    "run; legacy PKCS#12 files on Windows are opened by the smoke tests only";
#endif
    // Says how further certificates reach the file: none, intermediate then root, root then
    // intermediate, or left to the openssl command, which finds them in ca.pem.
    enum class Chain { None, InOrder, RootFirst, BuiltByOpenssl };
    struct Format {
        std::string label;
        KeyType key;
        std::string options;
        std::string password = PASSWORD;
        Chain chain = Chain::InOrder;
    };
    // The options become part of a shell command line, so a name with spaces and non-ASCII letters
    // has to be quoted. The dash and the Omega lie outside Latin-1.
    const std::string friendly_name = shell_quote("Certificado de Ação — Ωmega");
    const std::filesystem::path ca_file = dir_ / "ca.pem";
    write_certs_pem(ca_file, {pki_.root().cert.get(), pki_.intermediate().cert.get()});
    // Where the options are left blank, the command's own defaults apply. Rows that name only
    // label, key and options use PASSWORD and a chain in order, through the member defaults of
    // Format.
    const Format formats[] = {
        {"legacy: RC2-40 certificates, 3DES key, SHA-1 MAC", KeyType::Rsa2048, "-legacy"},
        {"legacy with an EC key, root first", KeyType::P256, "-legacy", PASSWORD, Chain::RootFirst},
        {"RC2-40 for certificates and key", KeyType::Rsa2048,
         "-provider default -provider legacy -certpbe PBE-SHA1-RC2-40 -keypbe PBE-SHA1-RC2-40 "
         "-macalg sha1"},
        {"3DES for certificates and key, SHA-1 MAC", KeyType::P256,
         "-certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1"},
        {"AES-256-CBC, SHA-256 MAC", KeyType::Rsa2048,
         "-certpbe AES-256-CBC -keypbe AES-256-CBC -macalg sha256"},
        {"key bag without encryption of its own", KeyType::P256, "-keypbe NONE"},
        {"no MAC", KeyType::Rsa2048, "-nomac"},
        {"no MAC, legacy algorithms", KeyType::P256, "-legacy -nomac"},
        {"empty password", KeyType::P256, "", ""},
        {"empty password, legacy", KeyType::Rsa2048, "-legacy", ""},
        {"empty password, no MAC, legacy", KeyType::P256, "-legacy -nomac", ""},
        {"empty password, no MAC, 3DES", KeyType::Rsa2048,
         "-nomac -certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES", ""},
        {"chain root first", KeyType::Rsa2048, "", PASSWORD, Chain::RootFirst},
        {"chain built by openssl", KeyType::P256, "-chain -CAfile " + shell_quote(ca_file.string()),
         PASSWORD, Chain::BuiltByOpenssl},
        {"BMPString friendly names beyond Latin-1", KeyType::Rsa2048,
         "-name " + friendly_name + " -caname " + friendly_name},
        {"no chain", KeyType::P256, "", PASSWORD, Chain::None},
    };
    const Bytes document(3000, 0x6D);
    int index = 0;
    for (const Format& format : formats) {
        SCOPED_TRACE(format.label);
        const Issued identity = pki_.issue(format.key, CertOptions::with_cn("Titular A1"));
        // Stays empty both without a chain and when openssl builds it, since in the latter case
        // the command takes the certificates from ca.pem by itself.
        std::vector<const X509*> further;
        if (format.chain == Chain::InOrder) {
            further = {pki_.intermediate().cert.get(), pki_.root().cert.get()};
        } else if (format.chain == Chain::RootFirst) {
            further = {pki_.root().cert.get(), pki_.intermediate().cert.get()};
        }
        const std::filesystem::path path = dir_ / ("format-" + std::to_string(index++) + ".pfx");
        write_pkcs12_with_openssl(path, identity, format.password, format.options, further);

        std::shared_ptr<Pkcs12Signer> loader;
        EXPECT_NO_THROW(loader = std::make_shared<Pkcs12Signer>(path.string(), format.password));
        // A format that does not open has already failed the test; going on to the next row shows
        // in one run which others fail.
        if (!loader) {
            continue;
        }
        EXPECT_EQ(X509_cmp(loader->certificate(), identity.cert.get()), 0);
        std::vector<const X509*> chain;
        // The expected order is the same for the three kinds of chain: intermediate, then root. A
        // file written root first therefore passes only if the loader sorts the chain by issuer.
        if (format.chain != Chain::None) {
            chain = {pki_.intermediate().cert.get(), pki_.root().cert.get()};
        }
        EXPECT_EQ(loader->chain().size(), chain.size());
        // A wrong chain size is a non-fatal failure, so the loop stops at the shorter of the two
        // and never reads past an end.
        for (std::size_t i = 0; i < std::min(loader->chain().size(), chain.size()); ++i) {
            EXPECT_EQ(X509_cmp(loader->chain()[i].get(), chain[i]), 0) << "chain position " << i;
        }

        const auto [envelope, instant] = sign_bytes_cades_attached(document, loader);
        VerifyOptions options;
        // Without a chain in the file the envelope cannot carry the intermediate. The verifier
        // knows only the root, so it is given the missing link here to be able to build the path.
        if (format.chain == Chain::None) {
            options.extra_certs = {pki_.intermediate().cert.get()};
        }
        const Verification openssl = verify_with_openssl(envelope, pki_.root().cert.get(), options);
        EXPECT_TRUE(openssl.ok) << openssl.detail;
        EXPECT_TRUE(openssl.content == document);
        const Verification gnutls = verify_with_gnutls(envelope, pki_.root().cert.get(), options);
        EXPECT_TRUE(gnutls.ok) << gnutls.detail;
        EXPECT_EQ(to_hex(signed_attribute_value(parse_envelope(envelope), ID_SIG_POLICY_ID)),
                  policy_id_hex_for(format.key == KeyType::Rsa2048));
    }
    // Holds for all the rows together: no attempt that succeeds in the end may leave a refusal
    // warning on its way, for example for the legacy or the empty-password files.
    EXPECT_TRUE(refusals().empty());
}

// Every file that does not decode gets the same message as before; the log
// tells a wrong password from a damaged file from an algorithm this OpenSSL
// lacks, with OpenSSL's own words and without the password.
TEST_F(Pkcs12SignerTest, RefusalsLogWhyTheFileDidNotOpen) {
#if defined(_WIN32)
    GTEST_SKIP() << "the files are made by the openssl command, which a Windows program cannot "
                    "run; legacy PKCS#12 files on Windows are opened by the smoke tests only";
#endif
    const Issued identity = pki_.issue(KeyType::P256);
    const std::string good = write("good.pfx", identity);
    const std::filesystem::path no_mac = dir_ / "no-mac.pfx";
    write_pkcs12_with_openssl(no_mac, identity, PASSWORD, "-nomac");
    write_file(dir_ / "garbage.pfx", as_bytes("this is not PKCS#12"));
    write_file(dir_ / "zero.pfx", {});
    Bytes truncated = read_file(good);
    // Without its last 40 bytes the file is shorter than the length its outer structure announces,
    // so decoding fails before any password matters and the reason must be damaged_file.
    truncated.resize(truncated.size() - 40);
    write_file(dir_ / "truncated.pfx", truncated);
    // pbeWithSHA1And40BitRC2-CBC (1.2.840.113549.1.12.1.6) turned into the
    // unassigned arc .9, under a MAC that matches again.
    const std::filesystem::path legacy = dir_ / "legacy.pfx";
    write_pkcs12_with_openssl(legacy, identity, PASSWORD, "-legacy");
    // The patched bytes lie in the part the MAC covers. Under the old MAC the file would look like
    // one opened with a wrong password, and the unknown algorithm would never be reached. The
    // other altered file below gets no new MAC, since computing one would also replace the digest
    // identifier that was changed.
    write_file(dir_ / "unknown-pbe.pfx",
               with_new_mac(patched(read_file(legacy), "060a2a864886f70d010c0106",
                                    "060a2a864886f70d010c0109"),
                            PASSWORD));
    // The MAC's own digest, id-sha256 (2.16.840.1.101.3.4.2.1), turned into the
    // unassigned .127.
    write_file(dir_ / "unknown-mac-digest.pfx",
               patched(read_file(good), "0609608648016503040201", "060960864801650304027f"));

    struct Case {
        std::string file;
        std::string password;
        std::string reason;
        std::string detail;  // a part of the logged detail
    };
    // A wrong password shows in two ways. With a MAC the check of it fails; without one there is
    // no such check, and the detail has to say that the file has no MAC. The two altered files
    // must name the identifier itself in dotted form, such as 1.2.840.113549.1.12.1.9 for the one
    // ending in 09.
    const Case cases[] = {
        {good, WRONG_PASSWORD, "wrong_password", "MAC verification failed"},
        {good, "", "wrong_password", "MAC verification failed"},
        {no_mac.string(), WRONG_PASSWORD, "wrong_password", "the file has no MAC"},
        {(dir_ / "garbage.pfx").string(), PASSWORD, "damaged_file", "not a PKCS#12 structure"},
        {(dir_ / "zero.pfx").string(), PASSWORD, "damaged_file", "the file is empty"},
        {(dir_ / "truncated.pfx").string(), PASSWORD, "damaged_file", "not a PKCS#12 structure"},
        {(dir_ / "unknown-pbe.pfx").string(), PASSWORD, "unsupported_algorithm",
         "1.2.840.113549.1.12.1.9"},
        {(dir_ / "unknown-mac-digest.pfx").string(), PASSWORD, "unsupported_algorithm",
         "2.16.840.1.101.3.4.2.127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " / " + c.reason);
        // Each case starts with an empty capture, so the single refusal expected below is its own.
        capture_->clear();
        EXPECT_EQ(failure_of<CertificateInvalidError>([&] { Pkcs12Signer(c.file, c.password); }),
                  DECODE_REFUSED);
        const std::vector<std::string> logged = refusals();
        // Fatal, because the lines after it read the first element. Exactly one warning is allowed
        // for each refused load.
        ASSERT_EQ(logged.size(), 1u);
        const std::string prefix =
            "a1_loader.decode_refused path=" + c.file + " reason=" + c.reason + " detail=";
        EXPECT_TRUE(logged[0].starts_with(prefix)) << logged[0];
        EXPECT_NE(logged[0].find(c.detail), std::string::npos) << logged[0];
    }
    // The same files open with the right password, so only the password was
    // wrong.
    EXPECT_NO_THROW(Pkcs12Signer(good, PASSWORD));
    EXPECT_NO_THROW(Pkcs12Signer(no_mac.string(), PASSWORD));
}

}  // namespace
}  // namespace quorvel::test
