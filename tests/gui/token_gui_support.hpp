#pragma once

// Helpers of the token GUI tests: a SoftHSM token with known certificates for a whole test suite,
// the scriptable fake PKCS#11 module, driver look-ups confined to a private folder, and a signer
// that notes what was loaded when it was closed.

#include "crypto/signer.hpp"
#include "pkcs11/pkcs11_drivers.hpp"
#include "support/softhsm_fixture.hpp"
#include "support/test_pki.hpp"
#include "support/test_signer.hpp"

#include <QString>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::test {

inline const std::string SOFTHSM_MODULE = SoftHsmToken::MODULE;
inline const std::string SOFTHSM_PIN = SoftHsmToken::PIN;
// The scriptable module (tests/pkcs11/fake): the code under test loads it by path, the test
// scripts it through the functions of fake_pkcs11.h.
inline const std::string FAKE_MODULE = QUORVEL_FAKE_PKCS11_PATH;

// One certificate placed on the test token.
struct TokenEntry {
    std::string id_hex;
    std::string cn;
    std::string valid_to;  // YYYY-MM-DD
    bool expired = false;
    bool with_key = true;
    Issued pair;
};

// A SoftHSM token holding, under fixed CKA_IDs: "Ana Token" (P-256, 0a1b, valid until 2099-03-10),
// "Bruno Token" (RSA-2048, c0de, until 2098-07-20), "Carla Vencida" (P-256, 0e0e, expired on
// 2023-05-01) and "Sem Chave" (dd01, a certificate without a private key). SoftHSM returns the
// objects in an order of its own, so tests never rely on it.
class TestToken {
public:
    TestToken();

    const TokenEntry& entry(const std::string& id_hex) const;
    const std::vector<TokenEntry>& entries() const { return entries_; }
    // "{cn} (vence {valid_to})", with " [EXPIRADO]" for an expired one.
    static QString choice_text(const TokenEntry& entry);

private:
    SoftHsmToken token_;
    std::vector<TokenEntry> entries_;
};

// Driver look-ups that see only `root`: the known-driver paths under it, the driver folder
// root/drivers/linux, and the environment `env` instead of the process's.
DriverContext isolated_drivers(const std::filesystem::path& root,
                               std::map<std::string, std::string> env = {});

// An empty file at `path`, its folders created: a driver module as far as detection can tell.
void touch(const std::filesystem::path& path);

Bytes der_of(const X509* cert);

// Logs in to the SoftHSM token once with the right PIN, which clears the "PIN count low" state a
// wrong PIN leaves on it, so that the next test's login is not preceded by that warning.
void restore_pin_tries();

// A signer with a certificate that cannot sign. When `modules_at_close` is given, each close()
// appends to it how many PKCS#11 modules the process held loaded at that moment.
std::shared_ptr<TestSigner> recording_signer(const std::string& cn,
                                             std::vector<std::size_t>* modules_at_close = nullptr);

}  // namespace quorvel::test
