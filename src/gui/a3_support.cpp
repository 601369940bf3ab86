/*
 * Keeps one process-wide pair of token functions and sends the window's token calls through it.
 * Installing fills the pair with lambdas around A3Pkcs11Signer. The two forwarding functions test
 * their entry at each call, so they can be called before installation and then take their own
 * fallback.
 */
#include "gui/a3_support.hpp"

#include "core/errors.hpp"
#include "pkcs11/a3_pkcs11.hpp"

namespace quorvel {
namespace {

// Built at first use, so it does not depend on the order of static initialisation. Replacing it is
// not synchronised with readers: install before other threads open tokens.
A3Support& installed() {
    static A3Support support;
    return support;
}

}  // namespace

void set_a3_support(A3Support support) {
    installed() = std::move(support);
}

const A3Support& a3_support() {
    return installed();
}

void install_pkcs11_a3_support() {
    A3Support support;
    support.open_signer =
        [](const std::string& driver_path, const std::string& pin,
           const std::optional<std::string>& cert_id_hex) -> std::shared_ptr<Signer> {
        return std::make_shared<A3Pkcs11Signer>(driver_path, pin, cert_id_hex);
    };
    support.token_driver_path = [](const Signer& signer) -> std::optional<std::string> {
        // The pointer form of dynamic_cast gives null for another kind of signer, which becomes
        // nullopt below.
        if (const auto* token = dynamic_cast<const A3Pkcs11Signer*>(&signer)) {
            return token->_driver_path();
        }
        return std::nullopt;
    };
    set_a3_support(std::move(support));
}

std::shared_ptr<Signer> open_a3_signer(const std::string& driver_path, const std::string& pin,
                                       const std::optional<std::string>& cert_id_hex) {
    if (!installed().open_signer) {
        throw Pkcs11LibraryMissingError();
    }
    return installed().open_signer(driver_path, pin, cert_id_hex);
}

std::optional<std::string> a3_driver_path_of(const Signer& signer) {
    if (!installed().token_driver_path) {
        return std::nullopt;
    }
    return installed().token_driver_path(signer);
}

}  // namespace quorvel
