#include "pkcs11/token_scan.hpp"

#include "pkcs11/pkcs11_module.hpp"
#include "pkcs11/token_login.hpp"
#include "pkcs11/token_objects.hpp"

#include <exception>
#include <string_view>

namespace quorvel {
namespace {

// The token information's fixed-width serial without its blank padding.
std::string padded_text(const CK_UTF8CHAR* text, std::size_t size) {
    std::string_view view(reinterpret_cast<const char*>(text), size);
    while (!view.empty() && (view.back() == ' ' || view.back() == '\0')) {
        view.remove_suffix(1);
    }
    return std::string(view);
}

std::vector<ScannedCertificate> read_certificates(const pkcs11::Module& module, CK_SLOT_ID slot) {
    // Read-only and without login: certificate objects are public, and nothing is tried with a
    // PIN here. The session's destructor closes it on every path.
    pkcs11::Session session = module.open_session(slot, CKF_SERIAL_SESSION);
    session.never_log_out();
    std::vector<ScannedCertificate> found;
    for (CK_OBJECT_HANDLE object : token::find_certificates(session)) {
        token::CertificateObject value = token::read_certificate_object(session, object);
        if (!value.value.empty()) {
            found.push_back(ScannedCertificate{std::move(value.value), std::move(value.id)});
        }
    }
    return found;
}

}  // namespace

TokenScanner::TokenScanner(std::string driver_path) : driver_path_(std::move(driver_path)) {}

std::vector<ScannedToken> TokenScanner::scan() {
    pkcs11::Module module = token::load_driver(driver_path_);
    std::map<CK_SLOT_ID, ScannedToken> now;
    for (CK_SLOT_ID slot : module.slot_list(true)) {
        try {
            const CK_TOKEN_INFO info = module.token_info(slot);
            if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
                continue;  // a blank token holds nothing yet
            }
            ScannedToken token;
            token.slot = slot;
            token.label = pkcs11::token_label(info);
            token.serial = padded_text(info.serialNumber, sizeof info.serialNumber);
            token.pin_pad = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
            const auto seen = last_.find(slot);
            if (seen != last_.end() && seen->second.label == token.label &&
                seen->second.serial == token.serial) {
                token.certificates = seen->second.certificates;
            } else {
                token.certificates = read_certificates(module, slot);
            }
            now.emplace(slot, std::move(token));
        } catch (const std::exception& error) {
            // Pulled out between the slot list and the reading, or refusing to be read without a
            // login: the next scan tries again.
            token::logger()->debug("a3_pkcs11.scan_skipped slot={} reason={}", slot, error.what());
        }
    }
    last_ = now;
    std::vector<ScannedToken> tokens;
    tokens.reserve(now.size());
    for (auto& [slot, token] : now) {
        tokens.push_back(std::move(token));
    }
    return tokens;
}

}  // namespace quorvel
