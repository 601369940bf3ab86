#pragma once

// The steps every token operation shares: loading the driver, opening a session, reading the
// token's PIN state and logging in, with the driver's answers turned into the error family. Also
// what token work asks of the person (TokenPrompts).

#include "core/secret.hpp"
#include "pkcs11/pkcs11_module.hpp"

#include <spdlog/logger.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// What token work asks of the person at the computer. Each member may be left empty: then no PIN
// can be asked, a warning goes to the log only, and a reader's keypad is waited for without a
// message. They are called from whichever thread works on the token (a signature runs on the
// service's thread), and each blocks until it has its answer.
struct TokenPrompts {
    // Asks for the token's PIN, saying why and, when not empty, the token's PIN-state warning.
    // std::nullopt when the person cancels.
    std::function<std::optional<SharedSecret>(const std::string& reason,
                                              const std::string& warning)>
        ask_pin;
    // Before a login with a PIN typed earlier: shows the warning and answers whether to go on.
    std::function<bool(const std::string& warning)> confirm_login;
    // Shows `message` until `done` is ready, and returns only then.
    std::function<void(const std::string& message, const std::shared_future<void>& done)>
        wait_on_reader;
};

// The user message for a driver error: a fixed text for CKR_SESSION_HANDLE_INVALID, else the
// error's text form ("CKR_DEVICE_ERROR (0x30)").
std::string pkcs11_user_message(const pkcs11::Pkcs11Error& error);

namespace token {

// The log of token work (keys "a3_pkcs11.*").
const std::shared_ptr<spdlog::logger>& logger();

// The driver module at `driver_path`; a module that cannot be loaded or is refused comes out as
// Pkcs11DriverNotFoundError.
pkcs11::Module load_driver(const std::string& driver_path);

// A read-only session; a driver refusal comes out as CertificateInvalidError.
pkcs11::Session open_read_only_session(const pkcs11::Module& module, CK_SLOT_ID slot);

// The family error for a refused login.
[[noreturn]] void throw_login_error(const pkcs11::Pkcs11Error& error);

// The person declined a login (a cancelled PIN dialog or a warning answered no); no PIN went to
// the token.
struct LoginDeclined {};

// The return values with which a driver tells that the token, and with it the session, is gone.
bool token_gone(CK_RV rv);

// The token's PIN state, read before every login so that a try is never spent blind.
struct PinState {
    bool on_reader = false;
    std::string warning;      // empty when the token reports nothing to warn of
    std::string label;        // the token's label, read with the flags
    bool initialised = true;  // false for a blank token, which has no PIN and no objects yet
};

// Reads the flags of the token in `slot`. A locked PIN ends the attempt before any try.
PinState read_pin_state(const pkcs11::Module& module, CK_SLOT_ID slot);

// Puts the warning to the person before a login with a PIN typed earlier; throws LoginDeclined
// when the answer is no.
void confirm_warning(const PinState& state, const TokenPrompts& prompts);

// C_Login without PIN on a worker thread: the call blocks until the person has typed on the
// reader, and meanwhile the calling thread shows the message (and, on the GUI thread, keeps the
// window alive).
void login_on_reader(pkcs11::Session& session, CK_USER_TYPE user, const TokenPrompts& prompts);

// Logs the session in as the user: on the reader's keypad when the token has one, else with
// `pin`. Driver refusals come out as Pkcs11Error.
void user_login(pkcs11::Session& session, const PinState& state, std::string_view pin,
                const TokenPrompts& prompts);

}  // namespace token
}  // namespace quorvel
