#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class Signer;

// The window's only door to the PKCS#11 token layer. The application installs it at start-up
// when it is built with token support; while nothing is installed, opening a token fails with
// Pkcs11LibraryMissingError and no signer counts as a token signer.
struct A3Support {
    // Opens the token signer (A3Pkcs11Signer): loads the driver, logs in with the PIN and finds
    // the certificate with the given CKA_ID (lower-case hex), or lets the signer choose when
    // cert_id_hex is absent. Failures are SignerError family errors, or plain failures of the
    // driver.
    std::function<std::shared_ptr<Signer>(const std::string& driver_path, const std::string& pin,
                                          const std::optional<std::string>& cert_id_hex)>
        open_signer;

    // The driver path of a token signer; nullopt when the signer is not a token signer.
    std::function<std::optional<std::string>(const Signer& signer)> token_driver_path;
};

void set_a3_support(A3Support support);
const A3Support& a3_support();

// Installs the real token layer (A3Pkcs11Signer). The application calls it once at start-up.
void install_pkcs11_a3_support();

// Opens a token signer through the installed support (Pkcs11LibraryMissingError without it).
std::shared_ptr<Signer> open_a3_signer(const std::string& driver_path, const std::string& pin,
                                       const std::optional<std::string>& cert_id_hex);

// The driver path when `signer` is a token signer.
std::optional<std::string> a3_driver_path_of(const Signer& signer);

}  // namespace quorvel
