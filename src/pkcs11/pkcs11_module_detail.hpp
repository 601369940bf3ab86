#pragma once

// Inside the module layer: how the process holds a driver module, shared by the file that loads
// modules and the file of sessions. Not for use outside src/pkcs11.

#include "pkcs11/pkcs11_module.hpp"

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace quorvel::pkcs11::detail {

// A driver module as the process holds it: loaded and initialised once, shared by every Module
// and Session that names it.
struct LoadedModule {
    void* library = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    std::string path;
    // False when the driver was already initialised by someone outside this layer; that owner
    // finalises it, not us.
    bool finalize_at_end = true;
    std::size_t uses = 0;
    // Per slot, how many of this process's sessions rely on the token's login.
    std::map<CK_SLOT_ID, std::size_t> logins;
};

// The lock over every LoadedModule's counts (uses and logins).
std::mutex& registry_mutex();

// One more use of a module already held (an open session).
void add_use(LoadedModule* module);
// One use less; the last one finalises the driver and closes the library.
void release_use(LoadedModule* module) noexcept;

// The function `member` of the driver's table; a driver that leaves it out answers
// CKR_FUNCTION_NOT_SUPPORTED.
template <typename Fn>
Fn function(const CK_FUNCTION_LIST* list, Fn CK_FUNCTION_LIST::*member, const char* name) {
    Fn fn = list->*member;
    if (fn == nullptr) {
        throw Pkcs11Error(CKR_FUNCTION_NOT_SUPPORTED, name);
    }
    return fn;
}

inline void check(CK_RV rv, const char* name) {
    if (rv != CKR_OK) {
        throw Pkcs11Error(rv, name);
    }
}

}  // namespace quorvel::pkcs11::detail
