#pragma once

// The low-level PKCS#11 layer: one method per driver call, every CK_RV other than CKR_OK turned
// into a Pkcs11Error, and RAII owners for the loaded module and for sessions.

#include "core/bytes.hpp"

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::pkcs11 {

// "CKR_PIN_INCORRECT" for a standard value, "CKR_VENDOR_DEFINED" for vendor values, else
// "CKR_UNKNOWN".
std::string rv_name(CK_RV rv);

// The text form of a return value: its name and number, "CKR_PIN_INCORRECT (0xa0)".
std::string rv_text(CK_RV rv);

// A driver call answered with something other than CKR_OK. what() is rv_text(rv()).
class Pkcs11Error : public std::runtime_error {
public:
    Pkcs11Error(CK_RV rv, std::string function);

    CK_RV rv() const noexcept { return rv_; }
    // The C_* function that failed, for logs.
    const std::string& function() const noexcept { return function_; }

private:
    CK_RV rv_;
    std::string function_;
};

// The driver module could not be opened, exports no PKCS#11 function list, or refused to
// initialise.
class ModuleLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The driver module was not opened because others than root and this user could change it (see
// check_module_trust). what() is the Portuguese text for the user, naming the module.
class ModuleRefusedError : public ModuleLoadError {
public:
    using ModuleLoadError::ModuleLoadError;
};

namespace detail {
struct LoadedModule;
}

class Session;

// One counted use of a driver module. The module is loaded and initialised once per process,
// however many Module objects name it: the first use opens the library and calls C_Initialize,
// the last release calls C_Finalize and closes the library. Open sessions count as uses too, so a
// module is never finalised under a session that is still open.
class Module {
public:
    // Checks that the library at `path` is safe to load (check_module_trust), opens the file it
    // resolves to, gets its function list and initialises it with CKF_OS_LOCKING_OK (drivers are
    // called from the server thread and the GUI thread), or without arguments when the driver
    // answers that it cannot lock. Throws ModuleRefusedError for an unsafe
    // file, ModuleLoadError for every other failure.
    explicit Module(const std::string& path);
    ~Module();

    // Copying is forbidden: each object is exactly one counted use of the process-wide
    // initialisation, and a copy would release that use twice and finalise the module under
    // its other users.
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;

    // Gives up this use now; later calls do nothing. Never throws.
    void release() noexcept;
    const std::string& path() const noexcept;

    // C_GetSlotList.
    std::vector<CK_SLOT_ID> slot_list(bool token_present) const;
    // C_GetTokenInfo.
    CK_TOKEN_INFO token_info(CK_SLOT_ID slot) const;
    // C_OpenSession, without notification callback.
    Session open_session(CK_SLOT_ID slot, CK_FLAGS flags) const;

    // The driver's function table, for callers that need a call this layer does not wrap.
    CK_FUNCTION_LIST* functions() const;

private:
    detail::LoadedModule* loaded_ = nullptr;
};

// The label of a token information record without its blank padding.
std::string token_label(const CK_TOKEN_INFO& info);

// A session on a token. Closing logs out (unless another session of this process still relies
// on the token's login, see close()) and closes the session; the destructor closes.
class Session {
public:
    ~Session();

    // Copying is forbidden: two owners of one session handle would each log out and close it,
    // and the second close would hit a handle the driver may already have given to someone else.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&& other) noexcept;
    Session& operator=(Session&& other) noexcept;

    CK_SESSION_HANDLE handle() const noexcept { return handle_; }
    bool is_open() const noexcept { return module_ != nullptr; }

    // C_Login. The PIN goes to the driver as its UTF-8 bytes; the copy handed to the driver is
    // wiped afterwards. Throws Pkcs11Error with the driver's answer.
    // Only a CKU_USER login is the token's login shared by the process's sessions; a
    // CKU_CONTEXT_SPECIFIC one authorises the next operation alone.
    void login(CK_USER_TYPE user, std::string_view pin);
    // C_Login without a PIN, for a reader with its own keypad (CKF_PROTECTED_AUTHENTICATION_PATH):
    // the call returns once the person has typed the PIN on the reader.
    void login_on_reader(CK_USER_TYPE user);
    // Whether another session of this process, on the same module and slot, is logged in.
    // PKCS#11 keeps one login per token for the whole process, so such a login is shared.
    bool login_held_elsewhere() const;
    // Records that this session works on the token's existing login (after the driver answered
    // CKR_USER_ALREADY_LOGGED_IN), so that the login ends only when its last user closes.
    void adopt_login();

    // C_FindObjectsInit, C_FindObjects until no more handles, C_FindObjectsFinal.
    std::vector<CK_OBJECT_HANDLE> find_objects(std::span<CK_ATTRIBUTE> attributes);

    // C_GetAttributeValue. One entry per requested type, in order; an attribute that the token
    // does not give (or keeps sensitive) is std::nullopt.
    std::vector<std::optional<Bytes>> attributes(CK_OBJECT_HANDLE object,
                                                 std::span<const CK_ATTRIBUTE_TYPE> types);

    // C_SignInit with a mechanism without parameter, then C_Sign. `after_init`, when given,
    // runs between the two (a key that asks for its PIN at every use is logged in there).
    Bytes sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, ByteView data,
               const std::function<void()>& after_init = {});

    // For a session that only reads public objects and never logs in: its close leaves the
    // token's login alone, since a login another session of this process is making at that very
    // moment is not counted yet and a logout would end it.
    void never_log_out() noexcept { never_log_out_ = true; }

    // C_Logout, then C_CloseSession; failures of either are ignored and the other still runs.
    // The logout is left out while another session of this process relies on the same login,
    // because a logout ends the token's login for every session of the process.
    void close() noexcept;

private:
    friend class Module;
    Session(detail::LoadedModule* module, CK_SLOT_ID slot, CK_SESSION_HANDLE handle) noexcept;

    detail::LoadedModule* module_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE handle_ = 0;
    bool holds_login_ = false;
    bool never_log_out_ = false;
};

// How many driver modules this process holds initialised through Module and Session objects.
std::size_t loaded_module_count();

}  // namespace quorvel::pkcs11
