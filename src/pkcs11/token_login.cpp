/*
 * Supplies the steps from a driver path to a logged-in session: loading the module, opening the
 * session, reading the PIN flags, confirming any warning and sending the login to the driver or
 * the reader's keypad. Driver errors become this program's own error types on the way, except in
 * the login itself, whose Pkcs11Error reaches the caller for throw_login_error() to sort. The
 * state is to be read before the login, because a locked PIN stops there and a warning is known
 * before a try is spent.
 */
#include "pkcs11/token_login.hpp"

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/messages.hpp"

#include <exception>
#include <thread>

namespace quorvel {

using pkcs11::Pkcs11Error;
using pkcs11::Session;

std::string pkcs11_user_message(const Pkcs11Error& error) {
    if (error.rv() == CKR_SESSION_HANDLE_INVALID) {
        return std::string(messages::token_session_invalid);
    }
    return error.what();
}

namespace token {

const std::shared_ptr<spdlog::logger>& logger() {
    static const std::shared_ptr<spdlog::logger> instance =
        logging::get("quorvel.crypto.a3_pkcs11");
    return instance;
}

// The start of every token operation. The PKCS#11 support it relies on is part of this program
// (the standard Cryptoki header and dlopen, pkcs11_module.hpp), so only the driver itself can be
// missing or refused.
pkcs11::Module load_driver(const std::string& driver_path) {
    try {
        return pkcs11::Module(driver_path);
    } catch (const pkcs11::ModuleRefusedError& error) {
        logger()->warn("a3_pkcs11.driver_refused driver={}", driver_path);
        // A refusal shows its own text; a load failure shows a message built from the path and
        // keeps the reason for the log.
        throw Pkcs11DriverNotFoundError(error.what());
    } catch (const pkcs11::ModuleLoadError& error) {
        logger()->debug("a3_pkcs11.driver_load_failed driver={} reason={}", driver_path,
                        error.what());
        throw Pkcs11DriverNotFoundError(messages::driver_load_failed(driver_path));
    }
}

Session open_read_only_session(const pkcs11::Module& module, CK_SLOT_ID slot) {
    try {
        return module.open_session(slot, CKF_SERIAL_SESSION);
    } catch (const Pkcs11Error& error) {
        throw CertificateInvalidError(pkcs11_user_message(error));
    }
}

void throw_login_error(const Pkcs11Error& error) {
    switch (error.rv()) {
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
            throw TokenPinIncorrectError();
        case CKR_PIN_LEN_RANGE:
            throw TokenPinIncorrectError(std::string(messages::pin_length_refused));
        case CKR_PIN_LOCKED:
            throw TokenLockedError();
        case CKR_USER_PIN_NOT_INITIALIZED:
            throw TokenLockedError(std::string(messages::pin_not_initialised));
        case CKR_PIN_EXPIRED:
            throw TokenLockedError(std::string(messages::pin_expired));
        // Any other answer, CKR_USER_ALREADY_LOGGED_IN included, ends as a certificate error, so a
        // caller that can share an existing login must test for it first.
        default:
            throw CertificateInvalidError(pkcs11_user_message(error));
    }
}

// Session's own methods raise CKR_SESSION_CLOSED once module_ is null, so a closed session counts
// as gone too.
bool token_gone(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

PinState read_pin_state(const pkcs11::Module& module, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    try {
        info = module.token_info(slot);
    } catch (const Pkcs11Error& error) {
        throw CertificateInvalidError(pkcs11_user_message(error));
    }
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
        throw TokenLockedError(std::string(messages::pin_locked_warning));
    }
    PinState state;
    state.label = pkcs11::token_label(info);
    state.initialised = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
    state.on_reader = (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    // When both flags are set the final try wins, as the more urgent warning.
    if ((info.flags & CKF_USER_PIN_FINAL_TRY) != 0) {
        state.warning = messages::pin_final_try_warning;
    } else if ((info.flags & CKF_USER_PIN_COUNT_LOW) != 0) {
        state.warning = messages::pin_count_low_warning;
    }
    return state;
}

void confirm_warning(const PinState& state, const TokenPrompts& prompts) {
    if (state.warning.empty()) {
        return;
    }
    // With no one to ask, the warning is logged and the login goes ahead.
    if (!prompts.confirm_login) {
        logger()->warn("a3_pkcs11.pin_warning_not_shown warning=\"{}\"", state.warning);
        return;
    }
    if (!prompts.confirm_login(state.warning)) {
        logger()->info("a3_pkcs11.login_declined_after_warning");
        throw LoginDeclined{};
    }
}

void login_on_reader(Session& session, CK_USER_TYPE user, const TokenPrompts& prompts) {
    std::promise<void> finished;
    const std::shared_future<void> done = finished.get_future().share();
    std::exception_ptr failure;
    // The worker writes failure before set_value(), and this thread reads it after the wait and
    // the join, so no lock is needed.
    std::thread worker([&session, user, &finished, &failure] {
        try {
            session.login_on_reader(user);
        } catch (...) {
            // An exception that left the thread's function would end the process, so it is carried
            // over and rethrown on the calling thread.
            failure = std::current_exception();
        }
        finished.set_value();
    });
    if (prompts.wait_on_reader) {
        // Unwinding past a thread not yet joined would also end the process, and the worker still
        // uses this function's locals.
        try {
            prompts.wait_on_reader(std::string(messages::pin_pad_prompt), done);
        } catch (...) {
            // The message is a courtesy; the login goes on whatever became of it.
        }
    }
    done.wait();
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void user_login(Session& session, const PinState& state, std::string_view pin,
                const TokenPrompts& prompts) {
    if (state.on_reader) {
        login_on_reader(session, CKU_USER, prompts);
    } else {
        session.login(CKU_USER, pin);
    }
}

}  // namespace token
}  // namespace quorvel
