#include "pkcs11/token_discovery.hpp"

#include "core/errors.hpp"
#include "core/hex.hpp"
#include "core/messages.hpp"
#include "crypto/certificate.hpp"
#include "pkcs11/key_match.hpp"
#include "pkcs11/token_objects.hpp"

#include <fmt/format.h>
#include <openssl/x509v3.h>

#include <exception>
#include <optional>

namespace quorvel {
namespace {

using pkcs11::Pkcs11Error;
using pkcs11::Session;
using token::logger;

// A token present in a slot, with its information when the driver gives it.
struct PresentToken {
    CK_SLOT_ID slot = 0;
    std::optional<CK_TOKEN_INFO> info;
};

// The tokens in `slots` (the slots that hold one), each with its information when the driver
// gives it.
std::vector<PresentToken> present_tokens(const pkcs11::Module& module,
                                         const std::vector<CK_SLOT_ID>& slots) {
    std::vector<PresentToken> tokens;
    for (CK_SLOT_ID slot : slots) {
        PresentToken token{slot, std::nullopt};
        try {
            token.info = module.token_info(slot);
        } catch (const Pkcs11Error&) {
            // Listed without its information.
        }
        tokens.push_back(token);
    }
    return tokens;
}

// Summarises the certificates of the token in `slot` that can sign. With `log_in`, logs in once
// with `pin` and keeps those that have a private key. Without, nothing is typed or tried:
// certificate objects are public, private keys are not, so the key is confirmed when the signer
// logs in, and only certificates that are not an authority's are kept.
std::vector<TokenCertificate> certificates_on(const pkcs11::Module& module, CK_SLOT_ID slot,
                                              std::string_view pin, const TokenPrompts& prompts,
                                              bool log_in) {
    // From here on the destructor of `session` closes it (logout, close) on every path.
    Session session = token::open_read_only_session(module, slot);
    std::string label;

    // One login attempt, never a retry: a refused PIN may use up one of the token's tries.
    try {
        const token::PinState state = token::read_pin_state(module, slot);
        label = state.label;
        if (log_in) {
            token::confirm_warning(state, prompts);
            token::user_login(session, state, pin, prompts);
        }
    } catch (const Pkcs11Error& error) {
        // A login that this process already holds on the token (an active signer on the same
        // driver) is shared by every session of the process; the driver answers "already logged
        // in" and the listing works on that login. Any other existing login is refused.
        if (error.rv() == CKR_USER_ALREADY_LOGGED_IN && session.login_held_elsewhere()) {
            session.adopt_login();
        } else {
            token::throw_login_error(error);
        }
    } catch (const token::LoginDeclined&) {
        throw CertificateInvalidError(std::string(messages::token_login_declined));
    }

    std::vector<TokenCertificate> found;
    for (CK_OBJECT_HANDLE object : token::find_certificates(session)) {
        const token::CertificateObject cert = token::read_certificate_object(session, object);
        X509Ptr parsed = token::try_parse(cert.value);
        if (log_in && !pkcs11::find_certificate_key(session, parsed.get(), cert.id)) {
            continue;
        }
        try {
            if (!parsed) {
                parsed = parse_der_certificate(cert.value);
            }
            if (!log_in && X509_check_ca(parsed.get()) != 0) {
                continue;
            }
            const CertificateInfo info = describe_certificate(parsed.get());
            found.push_back(TokenCertificate{to_hex(cert.id), info.subject_cn,
                                             info.valid_to.substr(0, 10), info.is_expired, slot,
                                             label});
        } catch (const std::exception&) {
            // A value that is not a readable certificate is left out without a message.
        }
    }
    return found;
}

}  // namespace

std::vector<TokenCertificate> discover_certificates(const std::string& driver_path,
                                                    std::string_view pin,
                                                    const TokenPrompts& prompts) {
    // The module's destructor releases it on every path, success or failure.
    pkcs11::Module module = token::load_driver(driver_path);
    const std::vector<CK_SLOT_ID> present = module.slot_list(true);
    if (present.empty()) {
        throw TokenNotFoundError();
    }
    if (present.size() == 1) {
        return certificates_on(module, present.front(), pin, prompts, true);
    }
    const std::vector<PresentToken> tokens = present_tokens(module, present);
    // A blank (uninitialised) token has nothing to list and no PIN; some drivers always show one.
    std::vector<CK_SLOT_ID> slots;
    for (const PresentToken& token : tokens) {
        if (token.info && (token.info->flags & CKF_TOKEN_INITIALIZED) == 0) {
            logger()->debug("a3_pkcs11.token_skipped slot={} reason=blank", token.slot);
        } else {
            slots.push_back(token.slot);
        }
    }
    if (slots.size() <= 1) {
        return certificates_on(module, slots.empty() ? tokens.front().slot : slots.front(), pin,
                               prompts, true);
    }

    // Several tokens: the PIN typed for one of them is tried on none. Each try a wrong PIN costs
    // brings a token nearer to locking, and nothing tells which token the PIN is for; the signer
    // logs in to the one that holds the chosen certificate.
    std::vector<TokenCertificate> found;
    bool any_read = false;
    std::exception_ptr first_failure;
    for (CK_SLOT_ID slot : slots) {
        try {
            std::vector<TokenCertificate> on_token =
                certificates_on(module, slot, pin, prompts, false);
            found.insert(found.end(), std::make_move_iterator(on_token.begin()),
                         std::make_move_iterator(on_token.end()));
            any_read = true;
        } catch (const std::exception& error) {
            logger()->info("a3_pkcs11.token_skipped slot={} reason={}", slot, error.what());
            if (!first_failure) {
                first_failure = std::current_exception();
            }
        }
    }
    if (!any_read && first_failure) {
        std::rethrow_exception(first_failure);
    }
    return found;
}

bool token_has_pin_pad(const std::string& driver_path) {
    try {
        pkcs11::Module module = token::load_driver(driver_path);
        for (const PresentToken& token : present_tokens(module, module.slot_list(true))) {
            if (token.info && (token.info->flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
                return true;
            }
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> list_tokens(const std::string& driver_path) {
    pkcs11::Module module = token::load_driver(driver_path);
    std::vector<std::string> labels;
    for (const PresentToken& token : present_tokens(module, module.slot_list(true))) {
        labels.push_back(token.info ? pkcs11::token_label(*token.info)
                                    : fmt::format("slot {}", token.slot));
    }
    return labels;
}

}  // namespace quorvel
