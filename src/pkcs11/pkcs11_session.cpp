/*
 * Runs a driver session from login to close and turns refused calls into Pkcs11Error. A null
 * module_ marks a session that is closed or moved from, and the methods that call the driver test
 * it first. PKCS#11 shares a login among all sessions of the process on a token, so user logins
 * are counted per slot in the LoadedModule, under registry_mutex(). Closing takes this session's
 * count away, holds back the logout while another count remains, and then gives back its use of
 * the module.
 */
#include "pkcs11/pkcs11_module.hpp"

#include "core/secret.hpp"
#include "pkcs11/pkcs11_module_detail.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>

namespace quorvel::pkcs11 {

using detail::check;
using detail::function;
using detail::LoadedModule;
using detail::registry_mutex;

Session::Session(LoadedModule* module, CK_SLOT_ID slot, CK_SESSION_HANDLE handle) noexcept
    : module_(module), slot_(slot), handle_(handle) {}

Session::~Session() {
    close();
}

// The source is left with a null module_, so its destructor finds nothing to close and the handle
// is closed once. The login count moves along with holds_login_ and is not raised again.
Session::Session(Session&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)),
      slot_(other.slot_),
      handle_(other.handle_),
      holds_login_(std::exchange(other.holds_login_, false)),
      never_log_out_(std::exchange(other.never_log_out_, false)) {}

Session& Session::operator=(Session&& other) noexcept {
    if (this != &other) {
        // The session held until now must end first, or its handle, its login count and its use of
        // the module would be lost with the overwrite.
        close();
        module_ = std::exchange(other.module_, nullptr);
        slot_ = other.slot_;
        handle_ = other.handle_;
        holds_login_ = std::exchange(other.holds_login_, false);
        never_log_out_ = std::exchange(other.never_log_out_, false);
    }
    return *this;
}

void Session::login(CK_USER_TYPE user, std::string_view pin) {
    if (module_ == nullptr) {
        throw Pkcs11Error(CKR_SESSION_CLOSED, "C_Login");
    }
    auto do_login = function(module_->functions, &CK_FUNCTION_LIST::C_Login, "C_Login");
    // C_Login takes a non-const buffer, so the PIN is copied; the copy is wiped by hand because
    // freeing (or the end of a small-string buffer on the stack) would leave the digits in memory.
    std::string buffer(pin);
    const CK_RV rv = do_login(handle_, user, reinterpret_cast<CK_UTF8CHAR_PTR>(buffer.data()),
                              static_cast<CK_ULONG>(buffer.size()));
    wipe(buffer);
    // Tested after the wipe, because a refused login throws here and would otherwise skip it.
    check(rv, "C_Login");
    if (user == CKU_USER) {
        adopt_login();
    }
}

void Session::login_on_reader(CK_USER_TYPE user) {
    if (module_ == nullptr) {
        throw Pkcs11Error(CKR_SESSION_CLOSED, "C_Login");
    }
    auto do_login = function(module_->functions, &CK_FUNCTION_LIST::C_Login, "C_Login");
    // A null PIN of length 0 tells the driver to take the PIN through the token's protected
    // authentication path, such as a keypad.
    check(do_login(handle_, user, nullptr, 0), "C_Login");
    if (user == CKU_USER) {
        adopt_login();
    }
}

bool Session::login_held_elsewhere() const {
    if (module_ == nullptr) {
        return false;
    }
    std::lock_guard lock(registry_mutex());
    auto found = module_->logins.find(slot_);
    const std::size_t holders = found == module_->logins.end() ? 0 : found->second;
    // This session's own count is set aside. With one login counted, a session that holds it
    // compares 1 > 1 and answers false; one that does not compares 1 > 0 and answers true.
    return holders > (holds_login_ ? 1U : 0U);
}

void Session::adopt_login() {
    // A session counts at most once, since close() takes back one; a second call changes nothing.
    if (module_ == nullptr || holds_login_) {
        return;
    }
    std::lock_guard lock(registry_mutex());
    ++module_->logins[slot_];
    holds_login_ = true;
}

std::vector<CK_OBJECT_HANDLE> Session::find_objects(std::span<CK_ATTRIBUTE> attributes) {
    if (module_ == nullptr) {
        throw Pkcs11Error(CKR_SESSION_CLOSED, "C_FindObjectsInit");
    }
    const CK_FUNCTION_LIST* list = module_->functions;
    auto init = function(list, &CK_FUNCTION_LIST::C_FindObjectsInit, "C_FindObjectsInit");
    auto find = function(list, &CK_FUNCTION_LIST::C_FindObjects, "C_FindObjects");
    // Looked up before the search starts, so a driver without it is refused while there is no open
    // search to end.
    auto final = function(list, &CK_FUNCTION_LIST::C_FindObjectsFinal, "C_FindObjectsFinal");

    check(init(handle_, attributes.data(), static_cast<CK_ULONG>(attributes.size())),
          "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found;
    constexpr CK_ULONG BATCH = 64;
    CK_OBJECT_HANDLE batch[BATCH];
    for (;;) {
        CK_ULONG count = 0;
        const CK_RV rv = find(handle_, batch, BATCH, &count);
        if (rv != CKR_OK) {
            final(handle_);  // end the search; the first failure is the one reported
            throw Pkcs11Error(rv, "C_FindObjects");
        }
        // Only an empty batch ends the search, not a short one: 70 objects may come as 64, 6 and
        // 0, in three calls.
        if (count == 0) {
            break;
        }
        found.insert(found.end(), batch, batch + std::min(count, BATCH));
    }
    check(final(handle_), "C_FindObjectsFinal");
    return found;
}

// Asks twice: first with null buffers to learn each length, then with buffers of those lengths.
// The result follows the order of types; std::nullopt stands for an attribute the token withholds
// or lacks, empty bytes for one of length 0.
std::vector<std::optional<Bytes>> Session::attributes(CK_OBJECT_HANDLE object,
                                                      std::span<const CK_ATTRIBUTE_TYPE> types) {
    if (module_ == nullptr) {
        throw Pkcs11Error(CKR_SESSION_CLOSED, "C_GetAttributeValue");
    }
    auto get =
        function(module_->functions, &CK_FUNCTION_LIST::C_GetAttributeValue, "C_GetAttributeValue");
    // These two answers still fill in every attribute that the token does give.
    auto check_partial = [](CK_RV rv) {
        if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
            throw Pkcs11Error(rv, "C_GetAttributeValue");
        }
    };

    std::vector<CK_ATTRIBUTE> sizes(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        sizes[i] = CK_ATTRIBUTE{types[i], nullptr, 0};
    }
    check_partial(get(handle_, object, sizes.data(), static_cast<CK_ULONG>(sizes.size())));

    std::vector<std::optional<Bytes>> values(types.size());
    std::vector<CK_ATTRIBUTE> request;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            continue;
        }
        values[i].emplace(sizes[i].ulValueLen);
        if (sizes[i].ulValueLen > 0) {
            // values already has its final size, so the buffer pointers put in request stay good
            // while the loop goes on.
            request.push_back(CK_ATTRIBUTE{types[i], values[i]->data(), sizes[i].ulValueLen});
            // Skipped attributes shift the second request. If the first of two types is
            // unavailable, request[0] is for the second and positions[0] is 1.
            positions.push_back(i);
        }
    }
    if (!request.empty()) {
        check_partial(get(handle_, object, request.data(), static_cast<CK_ULONG>(request.size())));
        for (std::size_t j = 0; j < request.size(); ++j) {
            std::optional<Bytes>& value = values[positions[j]];
            if (request[j].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                value.reset();
            } else {
                value->resize(std::min<std::size_t>(request[j].ulValueLen, value->size()));
            }
        }
    }
    return values;
}

Bytes Session::sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, ByteView data,
                    const std::function<void()>& after_init) {
    if (module_ == nullptr) {
        throw Pkcs11Error(CKR_SESSION_CLOSED, "C_SignInit");
    }
    const CK_FUNCTION_LIST* list = module_->functions;
    auto sign_init = function(list, &CK_FUNCTION_LIST::C_SignInit, "C_SignInit");
    auto do_sign = function(list, &CK_FUNCTION_LIST::C_Sign, "C_Sign");

    CK_MECHANISM mech{mechanism, nullptr, 0};
    check(sign_init(handle_, &mech, key), "C_SignInit");
    // C_Sign takes a non-const input buffer.
    Bytes input(data.begin(), data.end());
    const auto input_len = static_cast<CK_ULONG>(input.size());
    // Runs between C_SignInit and C_Sign, the point at which PKCS#11 takes a context-specific
    // login for a key that wants one per signature.
    if (after_init) {
        try {
            after_init();
        } catch (...) {
            // The operation stays active until a C_Sign with a buffer ends it, whatever that
            // call answers; left open, it would refuse the next C_SignInit.
            Bytes scrap(512);
            CK_ULONG scrap_len = static_cast<CK_ULONG>(scrap.size());
            do_sign(handle_, input.data(), input_len, scrap.data(), &scrap_len);
            throw;
        }
    }
    CK_ULONG length = 0;
    check(do_sign(handle_, input.data(), input_len, nullptr, &length), "C_Sign");
    // At least one byte: a null buffer would turn the second call into another length query
    // and leave the operation open.
    Bytes signature(std::max<CK_ULONG>(length, 1));
    length = static_cast<CK_ULONG>(signature.size());
    CK_RV rv = do_sign(handle_, input.data(), input_len, signature.data(), &length);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        // The operation stays active after this answer; ask again with the size now given.
        signature.resize(length);
        rv = do_sign(handle_, input.data(), input_len, signature.data(), &length);
    }
    check(rv, "C_Sign");
    signature.resize(std::min<std::size_t>(length, signature.size()));
    return signature;
}

void Session::close() noexcept {
    if (module_ == nullptr) {
        return;
    }
    bool others_logged_in = false;
    {
        std::lock_guard lock(registry_mutex());
        auto found = module_->logins.find(slot_);
        if (found != module_->logins.end()) {
            if (holds_login_ && found->second > 0) {
                --found->second;
            }
            // Read after this session's own count is gone. With two holders, the first close
            // leaves 1 and skips the logout; the second leaves 0, drops the entry and, unless
            // never_log_out_ is set, logs out.
            others_logged_in = found->second > 0;
            if (found->second == 0) {
                module_->logins.erase(found);
            }
        }
    }
    holds_login_ = false;
    const CK_FUNCTION_LIST* list = module_->functions;
    if (!others_logged_in && !never_log_out_ && list->C_Logout != nullptr) {
        list->C_Logout(handle_);  // ignored: "not logged in" is a normal answer here
    }
    if (list->C_CloseSession != nullptr) {
        list->C_CloseSession(handle_);  // ignored: the session is gone either way
    }
    // Last, because the final release closes the library that the calls above run in. Clearing
    // module_ makes a later close(), such as the destructor's, return at once.
    detail::release_use(std::exchange(module_, nullptr));
}

}  // namespace quorvel::pkcs11
