// The user's set of certificates without widgets: PKCS#12 files added, removed, made the default,
// listed from their cache at the next start and changed on disk; their passwords kept or wiped;
// and, through the scriptable fake PKCS#11 module, tokens put in and pulled out, logged in and
// out, refusing PINs and carrying their issuers.

#include "fake/fake_token_fixture.hpp"

#include "signing/certificate_set.hpp"
#include "signing/chained_signer.hpp"
#include "signing/signer_service.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/logging.hpp"
#include "core/messages.hpp"
#include "crypto/pkcs12_signer.hpp"
#include "pkcs11/a3_pkcs11.hpp"
#include "state/agent_state.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// The token fixture gives this path to the set as its single driver, and the test of a token made
// the default expects the same text back in the settings.
const std::string FAKE_MODULE = QUORVEL_FAKE_PKCS11_PATH;
// The second token of the listing test goes into SLOT + 1, so entries in slot order come out as
// slot 5, then slot 6.
constexpr unsigned long SLOT = 5;
constexpr const char* PIN = "2468";
constexpr const char* PASSWORD = "senha-do-arquivo";

// The id as the API promises it, computed here with OpenSSL's one-shot digest.
std::string expected_id(const X509* cert) {
    // The digest covers the certificate's DER alone, not the file or token around it. A copied
    // file, or a token holding the same certificate, therefore leads to the same id, and several
    // tests rely on that.
    const Bytes der = cert_to_der(cert);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // stand in a function that returns a string.
    EXPECT_EQ(EVP_Digest(der.data(), der.size(), digest, &size, EVP_sha256(), nullptr), 1);
    static const char* const HEX = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // High half of the byte first: 0xa7 becomes "a7", and the 32 bytes of SHA-256 become 64
        // characters.
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0x0f];
    }
    return text;
}

// A certificate of the PKI that names a company's CNPJ as ICP-Brasil writes it (an otherName of
// the subject alternative name, 2.16.76.1.3.3, as an OCTET STRING).
Issued with_cnpj(const std::string& cn, const std::string& cnpj) {
    // The pair arrives already signed. The extension added below alters the signed part of the
    // certificate, so it has to be signed once more at the end.
    Issued pair =
        TestPki::shared().issue_with_key(generate_key(KeyType::P256), CertOptions::with_cn(cn));
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    GENERAL_NAME* name = GENERAL_NAME_new();
    OTHERNAME* other = OTHERNAME_new();
    // The 1 makes OpenSSL accept the dotted number only and not look the text up as a name.
    other->type_id = OBJ_txt2obj("2.16.76.1.3.3", 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    // The digits are copied into the string object, so cnpj does not have to outlive this call.
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(cnpj.data()),
                          static_cast<int>(cnpj.size()));
    // OTHERNAME_new already allocates a value; it is freed before being replaced, or it would
    // leak.
    ASN1_TYPE_free(other->value);
    other->value = ASN1_TYPE_new();
    // From here ownership moves upwards: the type takes the string, the general name takes the
    // otherName and the stack takes the general name. Freeing any of them separately would free it
    // twice.
    ASN1_TYPE_set(other->value, V_ASN1_OCTET_STRING, value);
    GENERAL_NAME_set0_value(name, GEN_OTHERNAME, other);
    sk_GENERAL_NAME_push(names, name);
    // The extension is encoded into the certificate, so the stack still belongs to this function
    // and is freed on the next line with everything it holds. With flags 0 the call fails if a
    // subject alternative name is already there, which the expectation would show.
    EXPECT_EQ(X509_add1_ext_i2d(pair.cert.get(), NID_subject_alt_name, names, 0, 0), 1);
    GENERAL_NAMES_free(names);
    // Must come after the extension is added, since a signature made earlier would not cover it.
    // X509_sign returns the signature's size, hence the comparison with 0.
    EXPECT_GT(X509_sign(pair.cert.get(), TestPki::shared().intermediate().key.get(), EVP_sha256()),
              0);
    return pair;
}

// A fresh set over a state and a folder of the test's own; the settings are "saved" into a count.
class CertificateSetTest : public ::testing::Test {
protected:
    // Ends the set while the state and the fixture its callbacks point into are still whole. A
    // fixture that overrides this has to reset the set itself before it checks what the set left
    // behind.
    void TearDown() override { set.reset(); }

    // The callbacks capture this fixture, so a set built from these options must not outlive it.
    // Every set a test builds shares the one cache file, which is what lets a second set stand for
    // the next start.
    CertificateSetOptions options() {
        CertificateSetOptions opts;
        opts.cache_file = dir / "certificates.json";
        // Reads the member at the moment of the call and ignores the argument. The list is empty
        // unless a fixture fills it, so the tests of files load no PKCS#11 module.
        opts.drivers = [this](const std::string&) { return drivers; };
        // Tests refresh by hand, except where the watching thread itself is tested.
        opts.poll_interval = std::chrono::hours(1);
        // Keeps the count and the last list of files. A test compares that list with the state to
        // see that a change was also handed over for saving, not just made in memory.
        opts.save = [this](const Settings& saved) {
            ++saves;
            saved_files = saved.certificates.a1_files;
        };
        return opts;
    }

    // The new set is built before the assignment destroys the old one. A test that imitates a
    // restart therefore calls set.reset() first, or two sets would briefly share the cache file.
    CertificateSet& start() {
        set = std::make_unique<CertificateSet>(state, options());
        return *set;
    }

    // A PKCS#12 file of a new certificate (its own key) with the PKI's chain.
    std::pair<std::string, Issued> make_file(const std::string& name, const std::string& cn,
                                             KeyType type = KeyType::P256) {
        // A new key for every call, so two files made here never hold the same certificate. A test
        // that needs a duplicate copies the file or writes the same pair twice.
        Issued pair =
            TestPki::shared().issue_with_key(generate_key(type), CertOptions::with_cn(cn));
        const fs::path path = dir / name;
        write_pkcs12(path, pair, TestPki::shared(), P12Options{std::string(PASSWORD)});
        return {path.string(), std::move(pair)};
    }

    // Needs a running set: the pointer is null before start() and after reset().
    std::optional<CertificateEntry> entry(std::string_view id) const { return set->find(id); }

    TempDir dir;
    AgentState state;
    std::vector<std::string> drivers;
    int saves = 0;
    std::vector<std::string> saved_files;
    // Declared last and so destroyed first, before the state and the folder it works on.
    std::unique_ptr<CertificateSet> set;
};

// Keeps the order of the listing, so comparing the result with a vector checks the order as well
// as the contents.
std::vector<std::string> ids_of(const std::vector<CertificateEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) {
        ids.push_back(entry.id);
    }
    return ids;
}

// The password serves to read the certificate out of the file. The entry returned is already
// complete, yet still asks for the password, because adding a file does not open it for signing.
TEST_F(CertificateSetTest, IdsAreTheSha256OfTheCertificateInLowerCaseHex) {
    const auto [path, ana] = make_file("ana.p12", "Ana");
    const CertificateEntry added = start().add_file(path, SharedSecret(PASSWORD));
    EXPECT_EQ(added.id, expected_id(ana.cert.get()));
    EXPECT_EQ(added.id.size(), 64U);
    EXPECT_EQ(added.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(added.info.subject_cn, "Ana");
    EXPECT_EQ(added.source, CertificateKind::pkcs12_file);
    EXPECT_EQ(added.location, path);
    EXPECT_EQ(added.access, CertificateAccess::needs_password) << "the password is not kept";
    ASSERT_TRUE(added.der);
    EXPECT_EQ(*added.der, ana.cert_der());
}

// One set goes through a sequence in which each step starts from what the step before left: both
// files added, Bia the default, Ana the default, Bia removed. Moving a step changes what the later
// ones expect.
TEST_F(CertificateSetTest, FilesAreAddedOnceRemovedAndMadeTheDefault) {
    const auto [ana_path, ana] = make_file("ana.p12", "Ana");
    const auto [bia_path, bia] = make_file("bia.p12", "Bia", KeyType::Rsa2048);
    start();
    EXPECT_TRUE(set->entries().empty());
    const std::uint64_t before = set->generation();
    const std::string ana_id = set->add_file(ana_path, SharedSecret(PASSWORD)).id;
    // Only a rise is checked, not a step of one, so an operation may raise the generation more
    // than once.
    EXPECT_GT(set->generation(), before);
    const std::string bia_id = set->add_file(bia_path, SharedSecret(PASSWORD)).id;
    EXPECT_EQ(ids_of(set->entries()), (std::vector{ana_id, bia_id})) << "in the order added";
    EXPECT_EQ(saved_files, (std::vector{ana_path, bia_path}));
    // The list in the state and the list handed over for saving must be the same, or the next
    // start would show other files than this run.
    EXPECT_EQ(state.certificates.a1_files, saved_files);

    // The same certificate in another file, and a wrong password: nothing new.
    const fs::path copy = dir / "copia.p12";
    fs::copy_file(ana_path, copy);
    // The path differs but the certificate does not, so the existing entry is returned and the
    // copy's path is not added to the list.
    EXPECT_EQ(set->add_file(copy.string(), SharedSecret(PASSWORD)).id, ana_id);
    // The refused file is already in the set, and a wrong password must not disturb the entry it
    // has.
    EXPECT_THROW(set->add_file(bia_path, SharedSecret("errada")), SignerError);
    EXPECT_EQ(set->entries().size(), 2U);
    EXPECT_EQ(state.certificates.a1_files.size(), 2U);

    // The default: [cert] names it, it is listed first, and the files list holds the others.
    const int saves_before = saves;
    ASSERT_TRUE(set->make_default(bia_id));
    EXPECT_GT(saves, saves_before);
    EXPECT_EQ(state.cert.kind, CertificateKind::pkcs12_file);
    EXPECT_EQ(state.cert.pfx_path, bia_path);
    // The default's path lives in pfx_path alone. Making Bia the default turns {ana, bia} into
    // {ana}, which keeps one file from being named twice in the settings.
    EXPECT_EQ(state.certificates.a1_files, (std::vector{ana_path}));
    auto listed = set->entries();
    EXPECT_EQ(ids_of(listed), (std::vector{bia_id, ana_id}));
    EXPECT_TRUE(listed[0].is_default);
    EXPECT_FALSE(listed[1].is_default);
    // An id of the right length that belongs to nothing gives false, not an exception.
    EXPECT_FALSE(set->make_default(std::string(64, 'a')));

    // Another default: the former one stays in the set.
    ASSERT_TRUE(set->make_default(ana_id));
    EXPECT_EQ(state.cert.pfx_path, ana_path);
    // The two paths trade places: Ana's leaves the list for pfx_path and Bia's returns to the
    // list. Without that return, changing the default would lose a certificate.
    EXPECT_EQ(state.certificates.a1_files, (std::vector{bia_path}));
    EXPECT_EQ(ids_of(set->entries()), (std::vector{ana_id, bia_id}));

    EXPECT_FALSE(set->remove_file(ana_id)) << "the default is not removed";
    EXPECT_FALSE(set->remove_file(std::string(64, 'b')));
    // Bia can go only because it is no longer the default; the refusal for Ana just above shows
    // the other case.
    EXPECT_TRUE(set->remove_file(bia_id));
    EXPECT_TRUE(state.certificates.a1_files.empty());
    // The last list saved would still hold a path if the removal had changed the state without
    // saving it.
    EXPECT_EQ(saved_files, std::vector<std::string>{});
    EXPECT_EQ(ids_of(set->entries()), (std::vector{ana_id}));
}

TEST_F(CertificateSetTest, TheNextStartListsTheFilesFromTheCacheWithoutPassword) {
    const auto [path, ana] = make_file("ana.p12", "Ana");
    const std::string id = start().add_file(path, SharedSecret(PASSWORD)).id;
    const fs::path cache = dir / "certificates.json";
    ASSERT_TRUE(fs::exists(cache));
#if !defined(_WIN32)
    // Exactly read and write for the owner, with no bit for group or others. Left out on Windows,
    // where these bits do not describe who may access a file.
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
    std::ifstream in(cache, std::ios::binary);
    // Read whole and in binary mode, so the search for the password covers the bytes as they lie
    // on disk.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(PASSWORD), std::string::npos) << "never a secret in the cache";

    // The state is kept and the set is not, so the second set knows the path from the settings and
    // the certificate from the cache.
    set.reset();
    start();
    const auto listed = set->entries();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].info.subject_cn, "Ana");
    // needs_password and not changed: the file on disk still matches what the cache recorded about
    // it.
    EXPECT_EQ(listed[0].access, CertificateAccess::needs_password);
}

// The identity is read once with the certificate, and again from the cache at the next start.
TEST_F(CertificateSetTest, EntriesCarryTheIcpBrasilIdentity) {
    const Issued company = with_cnpj("Empresa Cliente", "12345678000195");
    const fs::path path = dir / "empresa.p12";
    write_pkcs12(path, company, TestPki::shared(), P12Options{std::string(PASSWORD)});
    const auto [plain_path, plain] = make_file("simples.p12", "Sem ICP");
    start().add_file(path.string(), SharedSecret(PASSWORD));
    set->add_file(plain_path, SharedSecret(PASSWORD));
    // The first pass looks at the entries as added, and its end replaces the set, so the second
    // pass looks at the same entries read from the cache. The set started last goes unused and
    // TearDown ends it.
    for (int start_count = 0; start_count < 2; ++start_count) {
        SCOPED_TRACE(start_count == 0 ? "added" : "from the cache");
        const auto listed = set->entries();
        ASSERT_EQ(listed.size(), 2U);
        EXPECT_EQ(listed[0].identity, read_icp_brasil_identity(company.cert.get()));
        EXPECT_EQ(listed[0].identity.type, IcpBrasilType::e_cnpj);
        EXPECT_EQ(listed[0].identity.cnpj, "12345678000195");
        // A certificate without these names yields an empty identity, and it must still be empty
        // after the trip through the cache.
        EXPECT_TRUE(listed[1].identity.empty());
        set.reset();
        start();
    }
}

// A cache that cannot be used costs the file's password, never a crash or an invented entry.
TEST_F(CertificateSetTest, AFileWithoutAUsableCacheIsListedAsChanged) {
    const auto [path, ana] = make_file("ana.p12", "Ana");
    start().add_file(path, SharedSecret(PASSWORD));
    set.reset();
    const fs::path cache = dir / "certificates.json";
    // Taken once, after the set has ended, as the intact text from which the damaged certificate
    // case is made.
    const std::string good = [&] {
        std::ifstream in(cache, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no cache file at all
    };
    const std::string cert_hex = to_hex(ana.cert_der());
    std::string bad_cert = good;
    // Overwrites 20 hexadecimal characters with 20 others, so the JSON stays well formed and only
    // the certificate inside fails to parse. If the cache did not hold the certificate in this
    // hexadecimal form, find would return npos and replace would throw, so the case cannot pass
    // without damaging anything.
    bad_cert.replace(bad_cert.find(cert_hex), 20, "30820000000000000000");
    const Case cases[] = {
        {"missing", std::nullopt},
        {"not JSON", std::string("{\"version\":1,\"files\":[")},
        {"another version", std::string("{\"version\":99,\"files\":[]}")},
        {"garbage certificate", bad_cert},
        {"empty", std::string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unlock of the case before wrote a usable cache again. Without this removal the case
        // named "missing" would depend on being the first one.
        fs::remove(cache);
        if (c.content) {
            // An empty string still creates a file of zero bytes, a different case from having no
            // file.
            write_file(cache, ByteView(reinterpret_cast<const std::uint8_t*>(c.content->data()),
                                       c.content->size()));
        }
        start();
        auto listed = set->entries();
        // The path comes from the state, which outlives each set; that is why the entry is there
        // even when nothing about its certificate can be read.
        ASSERT_EQ(listed.size(), 1U);
        EXPECT_EQ(listed[0].access, CertificateAccess::changed);
        EXPECT_EQ(listed[0].location, path);
        // The id is taken from the listing, because without a cached certificate the entry cannot
        // be assumed to carry the certificate's own id.
        EXPECT_THROW(set->signer_for(listed[0].id), SignatureDeclinedError);
        // The password reads it again and lists it under its certificate's id.
        ASSERT_TRUE(set->unlock(listed[0].id, SharedSecret(PASSWORD), false).ok);
        // Listed again after the unlock, since the entries fetched before are copies that still
        // show the earlier id and access.
        listed = set->entries();
        ASSERT_EQ(listed.size(), 1U);
        EXPECT_EQ(listed[0].id, expected_id(ana.cert.get()));
        EXPECT_EQ(listed[0].access, CertificateAccess::open);
        // Ends the set before the next case replaces the cache underneath it.
        set.reset();
    }
}

TEST_F(CertificateSetTest, AFileChangedOnDiskIsChangedUntilItsPasswordListsItUnderItsNewId) {
    const auto [path, ana] = make_file("ana.p12", "Ana");
    const std::string old_id = start().add_file(path, SharedSecret(PASSWORD)).id;
    const std::uint64_t before = set->generation();

    // Another certificate written over the file, as a renewal does.
    const Issued renewed = TestPki::shared().issue_with_key(generate_key(KeyType::P256),
                                                            CertOptions::with_cn("Ana 2027"));
    // Kept so that it can be put back after the rewrite. With equal times, the change has to be
    // found by something other than the modification time.
    const auto written = fs::last_write_time(path);
    write_pkcs12(path, renewed, TestPki::shared(), P12Options{std::string(PASSWORD)});
    // As a coarse file clock leaves it: the same modification time as the content before.
    fs::last_write_time(path, written);
    set->refresh();
    EXPECT_GT(set->generation(), before);
    ASSERT_TRUE(entry(old_id));
    EXPECT_EQ(entry(old_id)->access, CertificateAccess::changed);
    // A try block instead of EXPECT_THROW, because the message is checked too. An exception of
    // another type escapes and fails the test.
    try {
        set->signer_for(old_id);
        ADD_FAILURE() << "a changed file signed";
    } catch (const SignatureDeclinedError& e) {
        EXPECT_EQ(e.user_message(), messages::certificate_changed);
    }

    // Also at the next start, before any refresh.
    set.reset();
    start();
    EXPECT_EQ(entry(old_id)->access, CertificateAccess::changed);

    // Unlocking goes through the old id, the one a caller still has in hand, and reads whatever
    // certificate the file holds now.
    const UnlockResult opened = set->unlock(old_id, SharedSecret(PASSWORD), false);
    ASSERT_TRUE(opened.ok) << opened.message;
    const std::string new_id = expected_id(renewed.cert.get());
    EXPECT_FALSE(entry(old_id));
    ASSERT_TRUE(entry(new_id));
    EXPECT_EQ(entry(new_id)->info.subject_cn, "Ana 2027");
    try {
        // The old id has no entry any more, yet the refusal still says that the certificate
        // changed. It must not fall through to the new certificate, which is not the one the
        // caller chose.
        set->signer_for(old_id);
        ADD_FAILURE() << "a request confirmed against the old certificate signed";
    } catch (const SignatureDeclinedError& e) {
        EXPECT_EQ(e.user_message(), messages::certificate_changed);
    }
    EXPECT_EQ(X509_cmp(set->signer_for(new_id)->certificate(), renewed.cert.get()), 0);

    // The cache holds the new certificate for the start after.
    set.reset();
    start();
    // The new id comes from the rewritten cache. The unlock was not remembered, so the password is
    // asked for again.
    EXPECT_EQ(entry(new_id)->access, CertificateAccess::needs_password);
}

TEST_F(CertificateSetTest, AFilePasswordIsWipedAfterTheSignatureUnlessRemembered) {
    const auto [path, ana] = make_file("ana.p12", "Ana");
    const std::string id = start().add_file(path, SharedSecret(PASSWORD)).id;
    // A file merely waiting for its password raises a different error from a changed or unknown
    // one, which raises SignatureDeclinedError.
    EXPECT_THROW(set->signer_for(id), CertificateNotConfiguredError);

    // Asks to remember a wrong password, to show that a refused secret is not kept.
    const UnlockResult wrong = set->unlock(id, SharedSecret("errada"), true);
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.message, messages::pkcs12_decode_refused);
    EXPECT_EQ(entry(id)->access, CertificateAccess::needs_password);

    // The order matters: the pass that is not remembered ends locked, so the second unlock starts
    // from needs_password too. The remembered pass ends open, which gives forget_secrets() below
    // something to forget.
    for (const bool remember : {false, true}) {
        SCOPED_TRACE(remember ? "remembered" : "for one signature");
        const SharedSecret typed(PASSWORD);
        // Copies share one buffer, so this one shows whether the set wiped the secret itself or
        // just dropped its own reference to it.
        const SharedSecret dialog_copy = typed;  // another holder of the same buffer
        ASSERT_TRUE(set->unlock(id, typed, remember).ok);
        EXPECT_EQ(entry(id)->access, CertificateAccess::open);
        const auto signer = set->signer_for(id);
        EXPECT_EQ(X509_cmp(signer->certificate(), ana.cert.get()), 0);
        // 32 bytes, the length of a SHA-256 digest. The value is arbitrary, as the same bytes go
        // to the signer and to the check.
        const Bytes digest(32, 0x11);
        EXPECT_TRUE(signature_verifies(ana.cert.get(), digest, signer->sign(digest)));
        set->release_after_signature(id);
        if (remember) {
            EXPECT_EQ(dialog_copy.str(), PASSWORD);
            EXPECT_EQ(entry(id)->access, CertificateAccess::open);
            // The very same object, so a remembered file is not opened anew for each signature.
            EXPECT_EQ(set->signer_for(id), signer);
        } else {
            EXPECT_EQ(dialog_copy.str(), "") << "the password's buffer was wiped";
            EXPECT_EQ(entry(id)->access, CertificateAccess::needs_password);
            EXPECT_THROW(set->signer_for(id), CertificateNotConfiguredError);
        }
    }
    set->forget_secrets();
    EXPECT_EQ(entry(id)->access, CertificateAccess::needs_password);
}

// Each method has its own way to refuse: find gives nothing, unlock returns a result with a
// message, signer_for throws, and the release does nothing.
TEST_F(CertificateSetTest, UnknownIdsAreRefused) {
    start();
    const std::string unknown(64, 'c');
    EXPECT_FALSE(set->find(unknown));
    const UnlockResult result = set->unlock(unknown, SharedSecret("x"), false);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, messages::certificate_not_found);
    EXPECT_THROW(set->signer_for(unknown), SignatureDeclinedError);
    set->release_after_signature(unknown);  // nothing to release, nothing thrown
}

// The configured file opened at start-up stays the default's signer and is cached for the next
// start, as the service opens it today.
TEST_F(CertificateSetTest, TheServicesActiveSignerIsTheDefault) {
    const auto [path, ana] = make_file("ana.p12", "Ana");
    // The service runs a set of its own over the fixture's state; the member set stays empty until
    // the second half of the test.
    auto service = std::make_unique<SignerService>(state);
    service->start_certificate_set(options());
    // The state points at the service's set for as long as the service runs. The check after
    // service.reset() makes sure that no pointer to a destroyed set remains.
    EXPECT_EQ(state.certificate_catalog(), service->certificate_set());
    service->open_file(path, SharedSecret(PASSWORD), logging::get("quorvel.signing.test"));
    auto listed = service->certificate_set()->entries();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_TRUE(listed[0].is_default);
    EXPECT_EQ(listed[0].access, CertificateAccess::open);
    // Compares pointers: the set hands out the signer that the state already holds instead of
    // opening the file a second time.
    EXPECT_EQ(service->certificate_set()->signer_for(listed[0].id), state.active_signer());
    service->certificate_set()->release_after_signature(listed[0].id);
    EXPECT_EQ(service->certificate_set()->signer_for(listed[0].id), state.active_signer())
        << "held for the run";
    service.reset();
    EXPECT_EQ(state.certificate_catalog(), nullptr);

    // The state outlives the service here, as it would not in a real restart. Without clearing the
    // signer, the default would still count as open.
    state.set_active_signer(nullptr);
    start();
    listed = set->entries();
    ASSERT_EQ(listed.size(), 1U) << "listed from the cache, its prompt skipped";
    EXPECT_TRUE(listed[0].is_default);
    EXPECT_EQ(listed[0].id, expected_id(ana.cert.get()));
    EXPECT_EQ(listed[0].access, CertificateAccess::needs_password);
}

// ---- Tokens through the fake module ----

class CertificateSetTokenTest : public CertificateSetTest {
protected:
    // The fake's state belongs to the process, not to the fixture, so it is cleared before each
    // test. The driver list is filled here because a set reads it only once it runs.
    void SetUp() override {
        fake_reset();
        ASSERT_EQ(pkcs11::loaded_module_count(), 0U);
        drivers = {FAKE_MODULE};
        fake_add_token(SLOT, "Falso", PIN);
        // The pair's id "42" comes back as pkcs11_cert_id when this certificate is made the
        // default.
        add_pair(SLOT, "42", holder);
    }
    // The set goes first and the fake's counters are read after. Ending a set must by itself log
    // out, close its sessions and unload the module, whatever the test left open.
    void TearDown() override {
        set.reset();
        EXPECT_EQ(fake_open_sessions(), 0);
        EXPECT_EQ(fake_logged_in(), 0);
        EXPECT_EQ(pkcs11::loaded_module_count(), 0U);
        fake_reset();
    }

    // Waits for the watching thread to see a change (2 s at most, the promise to the user).
    bool noticed(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last look after the deadline, so a change that arrived during the final sleep still
        // counts.
        return condition();
    }

    // Built together with the fixture, before SetUp puts the pair into the token. holder_id is
    // computed from it and must stay declared after it.
    Issued holder = TestPki::shared().issue(KeyType::Rsa2048, CertOptions::with_cn("Titular"));
    std::string holder_id = expected_id(holder.cert.get());
};

TEST_F(CertificateSetTokenTest, TokensPutInAndPulledOutAreNoticedWithoutAPin) {
    CertificateSetOptions opts = options();
    // Half of the two seconds that noticed() waits, which leaves room for a full interval and the
    // work of one look.
    opts.poll_interval = std::chrono::milliseconds(1000);
    set = std::make_unique<CertificateSet>(state, opts);
    // The first listing comes from the watching thread, so the test waits for it, with a limit,
    // instead of calling refresh().
    ASSERT_TRUE(set->wait_ready(std::chrono::seconds(5)));
    auto listed = set->entries();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].id, holder_id);
    EXPECT_EQ(listed[0].source, CertificateKind::token);
    EXPECT_EQ(listed[0].location, "Falso");
    EXPECT_EQ(listed[0].access, CertificateAccess::needs_pin);
    EXPECT_EQ(fake_logged_in(), 0) << "no login to list";

    fake_set_token_present(SLOT, 0);
    EXPECT_TRUE(noticed([&] { return set->entries().empty(); }));
    fake_set_token_present(SLOT, 1);
    EXPECT_TRUE(noticed([&] { return set->entries().size() == 1; }));

    // A second token, and a certificate authority's certificate that is not an entry.
    fake_add_token(SLOT + 1, "Outro", PIN);
    const Issued other = TestPki::shared().issue(KeyType::P256, CertOptions::with_cn("Outro"));
    add_pair(SLOT + 1, "07", other);
    // Added as a certificate alone, where add_pair supplies the holders. Three certificates now
    // lie in the two tokens, and the listing must still stop at 2.
    add_cert(SLOT + 1, "99", TestPki::shared().intermediate().cert_der());
    EXPECT_TRUE(noticed([&] { return set->entries().size() == 2; }));
    EXPECT_EQ(ids_of(set->entries()), (std::vector{holder_id, expected_id(other.cert.get())}))
        << "in slot order";
}

TEST_F(CertificateSetTokenTest, AFileAndATokenWithTheSameCertificateAreOneEntrySignedByTheToken) {
    const fs::path path = dir / "titular.p12";
    // The same pair as in the token, and therefore the same id; that is what makes the two sources
    // fall together.
    write_pkcs12(path, holder, TestPki::shared(), P12Options{std::string(PASSWORD)});
    // The file is added while the token is out (with it in, the entry already there is kept).
    fake_set_token_present(SLOT, 0);
    start().refresh();
    set->add_file(path.string(), SharedSecret(PASSWORD));
    EXPECT_EQ(set->entries()[0].source, CertificateKind::pkcs12_file);
    fake_set_token_present(SLOT, 1);
    set->refresh();
    const auto listed = set->entries();
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].id, holder_id);
    EXPECT_EQ(listed[0].source, CertificateKind::token);
    EXPECT_EQ(listed[0].access, CertificateAccess::needs_pin);

    ASSERT_TRUE(set->unlock(holder_id, SharedSecret(PIN), false).ok);
    // Two casts show who signs: the outer signer adds the issuers, and the inner one must be the
    // token's rather than the file's.
    const auto signer = std::dynamic_pointer_cast<ChainedSigner>(set->signer_for(holder_id));
    ASSERT_TRUE(signer);
    EXPECT_TRUE(std::dynamic_pointer_cast<A3Pkcs11Signer>(signer->inner()));
    // The file's cached chain is the token certificate's issuers.
    ASSERT_EQ(signer->chain().size(), 2U);
    EXPECT_EQ(X509_cmp(signer->chain()[0].get(), TestPki::shared().intermediate().cert.get()), 0);
    EXPECT_EQ(X509_cmp(signer->chain()[1].get(), TestPki::shared().root().cert.get()), 0);
    set->release_after_signature(holder_id);
}

TEST_F(CertificateSetTokenTest, TheTokensIssuersTravelWithItsSignatures) {
    // The root goes in before the intermediate, while the chain expected below runs from
    // intermediate to root. The order therefore has to come from who issued whom, not from the
    // order inside the token.
    add_cert(SLOT, "aa", TestPki::shared().root().cert_der());
    add_cert(SLOT, "bb", TestPki::shared().intermediate().cert_der());
    start().refresh();
    EXPECT_EQ(ids_of(set->entries()), (std::vector{holder_id})) << "authorities are not entries";
    ASSERT_TRUE(set->unlock(holder_id, SharedSecret(PIN), false).ok);
    const auto signer = set->signer_for(holder_id);
    ASSERT_EQ(signer->chain().size(), 2U);
    EXPECT_EQ(X509_cmp(signer->chain()[0].get(), TestPki::shared().intermediate().cert.get()), 0);
    EXPECT_EQ(X509_cmp(signer->chain()[1].get(), TestPki::shared().root().cert.get()), 0);
    set->release_after_signature(holder_id);
}

TEST_F(CertificateSetTokenTest, APinNotRememberedIsWipedAndTheTokenLoggedOut) {
    start().refresh();
    // As with files, the remembered pass comes last, so the token is still logged in when it is
    // pulled out below.
    for (const bool remember : {false, true}) {
        SCOPED_TRACE(remember ? "remembered" : "for one signature");
        const SharedSecret typed(PIN);
        const SharedSecret dialog_copy = typed;
        ASSERT_TRUE(set->unlock(holder_id, typed, remember).ok);
        EXPECT_EQ(fake_logged_in(), 1);
        EXPECT_EQ(set->find(holder_id)->access, CertificateAccess::open);
        // The signer returned is dropped at once, so the open session count checked after the
        // release is not held up by the test itself.
        EXPECT_NO_THROW(set->signer_for(holder_id));
        set->release_after_signature(holder_id);
        if (remember) {
            EXPECT_EQ(fake_logged_in(), 1);
            EXPECT_EQ(dialog_copy.str(), PIN);
        } else {
            EXPECT_EQ(fake_logged_in(), 0) << "C_Logout after the signature";
            EXPECT_EQ(fake_open_sessions(), 0);
            EXPECT_EQ(dialog_copy.str(), "");
            EXPECT_EQ(set->find(holder_id)->access, CertificateAccess::needs_pin);
        }
    }
    // Pulled out: the login goes with the token, and so do the PIN and the signer.
    fake_set_token_present(SLOT, 0);
    set->refresh();
    EXPECT_FALSE(set->find(holder_id));
    // Reached with a remembered PIN and a live login, so the set must close its sessions on its
    // own when the token vanishes.
    EXPECT_EQ(fake_open_sessions(), 0);
    EXPECT_THROW(set->signer_for(holder_id), SignatureDeclinedError);
}

TEST_F(CertificateSetTokenTest, AWrongPinSaysHowManyTriesAreLeft) {
    struct Case {
        const char* name;
        unsigned long flags;
        std::string expected;
    };
    const std::string refused(messages::token_pin_incorrect);
    const Case cases[] = {
        {"no warning", 0, refused},
        {"count low", CKF_USER_PIN_COUNT_LOW,
         refused + "\n" + std::string(messages::pin_count_low_warning)},
        {"final try", CKF_USER_PIN_FINAL_TRY,
         refused + "\n" + std::string(messages::pin_final_try_warning)},
    };
    start().refresh();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for every case, before the attempt. The expected text is the refusal alone for
        // flags 0, and the refusal, a line break and the warning for the other two.
        fake_set_token_flags(SLOT, c.flags);
        const UnlockResult result = set->unlock(holder_id, SharedSecret("0000"), false);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, c.expected);
        EXPECT_EQ(fake_logged_in(), 0);
        // A wrong PIN leaves the entry as it was, so the next case can try again without another
        // refresh.
        EXPECT_EQ(set->find(holder_id)->access, CertificateAccess::needs_pin);
    }
}

TEST_F(CertificateSetTokenTest, APinPadTokenIgnoresTheSecretAndAnExpiredOneDoesNotSign) {
    fake_set_token_flags(SLOT, CKF_PROTECTED_AUTHENTICATION_PATH);
    CertOptions expired_options = CertOptions::with_cn("Vencido");
    // Both ends of the validity lie before the present, the start earlier than the end, so the
    // certificate is well formed but over.
    expired_options.not_before_offset = -7200;
    expired_options.not_after_offset = -3600;
    const Issued expired = TestPki::shared().issue(KeyType::P256, expired_options);
    add_pair(SLOT, "43", expired);
    start().refresh();
    EXPECT_EQ(set->find(holder_id)->access, CertificateAccess::pin_pad);
    // An empty secret succeeds because the PIN is typed on the token's own device. The login count
    // next shows that a login really took place.
    ASSERT_TRUE(set->unlock(holder_id, SharedSecret(), false).ok);
    EXPECT_EQ(fake_logged_in(), 1);
    set->release_after_signature(holder_id);
    EXPECT_EQ(fake_logged_in(), 0);

    const std::string expired_id = expected_id(expired.cert.get());
    ASSERT_TRUE(set->find(expired_id));
    EXPECT_TRUE(set->find(expired_id)->info.is_expired);
    // No unlock comes before this call. The expiry is reported ahead of the missing PIN, so nobody
    // is asked for a PIN that could not help.
    EXPECT_THROW(set->signer_for(expired_id), CertificateExpiredError);
}

TEST_F(CertificateSetTokenTest, ATokenCertificateMadeTheDefaultIsWrittenToTheSettings) {
    start().refresh();
    ASSERT_TRUE(set->make_default(holder_id));
    EXPECT_EQ(state.cert.kind, CertificateKind::token);
    // Driver and certificate id are written together: the one says which module to load, the other
    // which certificate to look for in its tokens.
    EXPECT_EQ(state.cert.pkcs11_driver, FAKE_MODULE);
    EXPECT_EQ(state.cert.pkcs11_cert_id, "42");
    EXPECT_TRUE(set->find(holder_id)->is_default);
    EXPECT_FALSE(set->remove_file(holder_id)) << "a token's certificate is not removed";
}

}  // namespace
}  // namespace quorvel::test
