/*
 * Loads PKCS#11 driver libraries once per process and hands out counted uses of them. Constructing
 * a Module runs acquire(), which checks the file, opens it, and either raises the count of an
 * existing registry entry or initialises the driver and adds a new one. Sessions add further uses
 * through detail::add_use(), and detail::release_use() finalises and closes the driver when the
 * count reaches zero. One mutex guards the registry map and the use counts. Calls such as
 * slot_list() go straight to the driver's function table without that mutex, and a driver's
 * refusal becomes a Pkcs11Error.
 */
#include "pkcs11/pkcs11_module.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "pkcs11/module_trust.hpp"
#include "pkcs11/pkcs11_module_detail.hpp"

#include <fmt/format.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace quorvel::pkcs11 {

namespace {

using detail::check;
using detail::function;
using detail::LoadedModule;

struct RvName {
    CK_RV rv;
    const char* name;
};

// Searched from top to bottom by rv_name(). The values are distinct, so the order does not affect
// the result; a standard code left out here is reported as CKR_UNKNOWN.
constexpr RvName RV_NAMES[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_NO_EVENT, "CKR_NO_EVENT"},
    {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_ENCRYPTED_DATA_INVALID, "CKR_ENCRYPTED_DATA_INVALID"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_KEY_NOT_NEEDED, "CKR_KEY_NOT_NEEDED"},
    {CKR_KEY_CHANGED, "CKR_KEY_CHANGED"},
    {CKR_KEY_NEEDED, "CKR_KEY_NEEDED"},
    {CKR_KEY_INDIGESTIBLE, "CKR_KEY_INDIGESTIBLE"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_KEY_NOT_WRAPPABLE, "CKR_KEY_NOT_WRAPPABLE"},
    {CKR_KEY_UNEXTRACTABLE, "CKR_KEY_UNEXTRACTABLE"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
    {CKR_SESSION_READ_ONLY_EXISTS, "CKR_SESSION_READ_ONLY_EXISTS"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
    {CKR_WRAPPED_KEY_INVALID, "CKR_WRAPPED_KEY_INVALID"},
    {CKR_WRAPPED_KEY_LEN_RANGE, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {CKR_RANDOM_NO_RNG, "CKR_RANDOM_NO_RNG"},
    {CKR_DOMAIN_PARAMS_INVALID, "CKR_DOMAIN_PARAMS_INVALID"},
    {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_SAVED_STATE_INVALID, "CKR_SAVED_STATE_INVALID"},
    {CKR_INFORMATION_SENSITIVE, "CKR_INFORMATION_SENSITIVE"},
    {CKR_STATE_UNSAVEABLE, "CKR_STATE_UNSAVEABLE"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_MUTEX_BAD, "CKR_MUTEX_BAD"},
    {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
    {CKR_NEW_PIN_MODE, "CKR_NEW_PIN_MODE"},
    {CKR_NEXT_OTP, "CKR_NEXT_OTP"},
    {CKR_EXCEEDED_MAX_ITERATIONS, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {CKR_FIPS_SELF_TEST_FAILED, "CKR_FIPS_SELF_TEST_FAILED"},
    {CKR_LIBRARY_LOAD_FAILED, "CKR_LIBRARY_LOAD_FAILED"},
    {CKR_PIN_TOO_WEAK, "CKR_PIN_TOO_WEAK"},
    {CKR_PUBLIC_KEY_INVALID, "CKR_PUBLIC_KEY_INVALID"},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
};

// The modules this process holds, keyed by the library handle: the loader gives the same handle for
// the same file however its path is written, so a module is never initialised twice.
struct Registry {
    // Guards the map and the use count inside its entries. It is not recursive, so code holding it
    // must not call anything that locks it again.
    std::mutex mutex;
    // The map owns the entries, while Module and Session objects keep plain pointers to them.
    // Holding them by unique_ptr keeps those pointers valid until the entry is erased at its last
    // release.
    std::map<void*, std::unique_ptr<LoadedModule>> modules;
};

// The instance is created on first use, and the language makes that creation safe when several
// threads arrive together.
Registry& registry() {
    static Registry instance;
    return instance;
}

// Loading a shared library, the one place that differs between systems: dlopen on POSIX,
// LoadLibraryExW on Windows. Both give the same handle for the same file however its path is
// written, which the registry relies on.
#if defined(_WIN32)
void* library_open(const std::filesystem::path& file) {
    // The full path as UTF-16; LOAD_WITH_ALTERED_SEARCH_PATH looks for the driver's own
    // dependencies in its folder first, where token makers install them.
    return reinterpret_cast<void*>(
        ::LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
}

void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void library_close(void* library) noexcept {
    ::FreeLibrary(static_cast<HMODULE>(library));
}

std::string library_error_text() {
    // Read first, because later system calls may overwrite the thread's last error.
    const DWORD code = ::GetLastError();
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // the pointer passed, hence the cast of a pointer to a pointer. The buffer has to be given
    // back with LocalFree.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = fmt::format("error {}", code);
    // When the system has no text for the code, the bare number is still returned, for example
    // "error 126". System messages usually end with a line break, which the trim removes.
    if (length > 0 && text != nullptr) {
        message += ": " + trim(files::utf8(std::filesystem::path(std::wstring(text, length))));
    }
    ::LocalFree(text);
    return message;
}
#else
void* library_open(const std::filesystem::path& file) {
    // Clears an error left by an earlier dl call, so that what library_error_text() reads
    // afterwards belongs to this dlopen.
    dlerror();
    // RTLD_NOW resolves the symbols at once, so a missing dependency fails here and not in the
    // middle of a later driver call. RTLD_LOCAL keeps the driver's symbols from serving other
    // libraries; this matters because PKCS#11 modules export the same C_* names.
    return dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* library_symbol(void* library, const char* name) {
    return dlsym(library, name);
}

void library_close(void* library) noexcept {
    dlclose(library);
}

std::string library_error_text() {
    // dlerror() hands out its message once and then forgets it, so call this directly after the
    // failure and only once. The text is copied because a later dl call may overwrite it.
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}
#endif

// Returns the registry entry for the module with one use already counted for the caller, who must
// give it back through release_use(). The registry mutex is held from the opening of the library
// to the insertion, so two threads naming the same driver cannot both initialise it.
LoadedModule* acquire(const std::string& path) {
    // Checked before anything of the file runs: loading executes the library's constructors.
    const ModuleTrust trust = check_module_trust(files::path_from_utf8(path));
    // ModuleRefusedError derives from ModuleLoadError, so a caller that wants to tell the two
    // apart must catch the refused one first.
    if (trust.verdict == ModuleTrust::Verdict::refused) {
        throw ModuleRefusedError(trust.message);
    }
    if (trust.verdict == ModuleTrust::Verdict::missing) {
        throw ModuleLoadError(fmt::format("{} does not exist", path));
    }

    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);

    // The resolved file, not the path as given: a link swapped after the check changes nothing,
    // and a bare name is not looked for in the system's library folders.
    void* library = library_open(trust.real_path);
    if (library == nullptr) {
        throw ModuleLoadError(fmt::format("loading failed: {}", library_error_text()));
    }
    // The handle is the key, so the library has to be opened before it is known whether the module
    // is already held.
    if (auto found = reg.modules.find(library); found != reg.modules.end()) {
        // The entry keeps its own reference to the library; drop the one just taken.
        library_close(library);
        ++found->second->uses;
        return found->second.get();
    }

    // Builds the exception and drops the library reference; the throw stays visible at the call.
    // It does not call C_Finalize, so it suits only the steps before a successful C_Initialize.
    auto fail = [library](const std::string& message) -> ModuleLoadError {
        library_close(library);
        return ModuleLoadError(message);
    };

    void* symbol = library_symbol(library, "C_GetFunctionList");
    if (symbol == nullptr) {
        throw fail(fmt::format("{} exports no C_GetFunctionList", path));
    }
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(symbol);
    CK_FUNCTION_LIST* functions = nullptr;
    CK_RV rv = get_function_list(&functions);
    // A driver may answer CKR_OK and still leave the pointer null, and C_Initialize is called
    // directly below, so both are tested here. C_GetFunctionList is allowed before initialisation.
    if (rv != CKR_OK || functions == nullptr || functions->C_Initialize == nullptr) {
        throw fail(fmt::format("C_GetFunctionList failed: {}", rv_text(rv)));
    }

    // The mutex callbacks stay null; together with CKF_OS_LOCKING_OK this asks the driver to use
    // the system's own locks.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    rv = functions->C_Initialize(&args);
    if (rv == CKR_CANT_LOCK) {
        // A driver that cannot use the system's locks; without arguments it makes no promise
        // about threads, which is enough: the signer's mutex keeps our calls one at a time.
        rv = functions->C_Initialize(nullptr);
    }
    bool finalize_at_end = true;
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        // Someone else in the process initialised the driver and will finalise it; finalising
        // it here would pull it away from under them.
        finalize_at_end = false;
    } else if (rv != CKR_OK) {
        throw fail(fmt::format("C_Initialize failed: {}", rv_text(rv)));
    }

    auto entry = std::make_unique<LoadedModule>();
    entry->library = library;
    entry->functions = functions;
    // The path as the first caller wrote it. A later Module that reaches the same file by another
    // spelling shares this entry, and its path() returns this first spelling.
    entry->path = path;
    entry->finalize_at_end = finalize_at_end;
    entry->uses = 1;
    // Taken before the move below, which leaves the local owner empty.
    LoadedModule* raw = entry.get();
    reg.modules.emplace(library, std::move(entry));
    return raw;
}

}  // namespace

namespace detail {

// Code that holds this mutex must not call add_use(), release_use() or loaded_module_count(),
// since they lock it themselves.
std::mutex& registry_mutex() {
    return registry().mutex;
}

// The caller must already hold a use; otherwise the entry could be erased before the lock is
// taken.
void add_use(LoadedModule* module) {
    std::lock_guard lock(registry().mutex);
    ++module->uses;
}

// Gives back one use. With two uses the count drops to 1 and nothing else happens; with one it
// drops to 0 and the driver is finalised, its entry erased and its library closed. All of this
// runs under the mutex, so an acquire() of the same driver waits until the teardown is complete.
// The pointer must not be used by the caller afterwards.
void release_use(LoadedModule* module) noexcept {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (--module->uses > 0) {
        return;
    }
    if (module->finalize_at_end && module->functions->C_Finalize != nullptr) {
        module->functions->C_Finalize(nullptr);  // nothing to do about a failure at the end
    }
    // Copied out first because the erase destroys the entry. The library is closed last, since
    // C_Finalize is code inside it.
    void* library = module->library;
    reg.modules.erase(library);
    library_close(library);
}

}  // namespace detail

std::string rv_name(CK_RV rv) {
    for (const RvName& entry : RV_NAMES) {
        if (entry.rv == rv) {
            return entry.name;
        }
    }
    // Vendor codes occupy the range from 0x80000000 upwards and share one name. rv_text() keeps
    // them apart by the number: 0x80000001 gives "CKR_VENDOR_DEFINED (0x80000001)".
    if (rv >= CKR_VENDOR_DEFINED) {
        return "CKR_VENDOR_DEFINED";
    }
    return "CKR_UNKNOWN";
}

std::string rv_text(CK_RV rv) {
    return fmt::format("{} (0x{:x})", rv_name(rv), rv);
}

// The function name does not appear in what(), so a log that needs it must ask function().
Pkcs11Error::Pkcs11Error(CK_RV rv, std::string function)
    : std::runtime_error(rv_text(rv)), rv_(rv), function_(std::move(function)) {}

// ---- Module ----

Module::Module(const std::string& path) : loaded_(acquire(path)) {}

Module::~Module() {
    release();
}

// The use passes to the new object without touching the count, and the source is left as if
// released.
Module::Module(Module&& other) noexcept : loaded_(std::exchange(other.loaded_, nullptr)) {}

// The old use is released before the new one is taken over. If both objects name the same driver,
// the count goes from 2 to 1 and the driver stays initialised, because the other object's use is
// still counted. The self test prevents an object from releasing the use it is meant to keep.
Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        release();
        loaded_ = std::exchange(other.loaded_, nullptr);
    }
    return *this;
}

void Module::release() noexcept {
    if (loaded_ != nullptr) {
        // The pointer is cleared as it is handed over, so a second release() or the destructor
        // finds null and does nothing.
        detail::release_use(std::exchange(loaded_, nullptr));
    }
}

// After a release or a move this gives an empty string, static so that the returned reference
// stays valid. Otherwise the reference points into the registry entry and lasts only as long as
// the module is held.
const std::string& Module::path() const noexcept {
    static const std::string none;
    return loaded_ != nullptr ? loaded_->path : none;
}

// A released or moved-from Module throws here, before any driver call. "Module" stands in the
// function field because no C_* function was involved.
CK_FUNCTION_LIST* Module::functions() const {
    if (loaded_ == nullptr) {
        throw Pkcs11Error(CKR_CRYPTOKI_NOT_INITIALIZED, "Module");
    }
    return loaded_->functions;
}

// Asks for the number of slots first, then fetches them into a buffer of that size, starting over
// if the list has grown meanwhile.
std::vector<CK_SLOT_ID> Module::slot_list(bool token_present) const {
    auto get = function(functions(), &CK_FUNCTION_LIST::C_GetSlotList, "C_GetSlotList");
    const CK_BBOOL present = token_present ? CK_TRUE : CK_FALSE;
    for (;;) {
        CK_ULONG count = 0;
        check(get(present, nullptr, &count), "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        if (count == 0) {
            return slots;
        }
        CK_RV rv = get(present, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            continue;  // a token arrived between the two calls
        }
        check(rv, "C_GetSlotList");
        // The second call rewrites the count. If 3 slots were announced and 2 delivered, the list
        // shrinks to 2; a count above the buffer size is capped, so no entries are made up.
        slots.resize(std::min<std::size_t>(count, slots.size()));
        return slots;
    }
}

CK_TOKEN_INFO Module::token_info(CK_SLOT_ID slot) const {
    auto get = function(functions(), &CK_FUNCTION_LIST::C_GetTokenInfo, "C_GetTokenInfo");
    CK_TOKEN_INFO info{};
    check(get(slot, &info), "C_GetTokenInfo");
    return info;
}

Session Module::open_session(CK_SLOT_ID slot, CK_FLAGS flags) const {
    auto open = function(functions(), &CK_FUNCTION_LIST::C_OpenSession, "C_OpenSession");
    CK_SESSION_HANDLE handle = 0;
    check(open(slot, flags, nullptr, nullptr, &handle), "C_OpenSession");
    // Counted only after the driver has opened the session, so a failed open leaves the count
    // unchanged. The Session then keeps the driver loaded even if this Module is released first.
    detail::add_use(loaded_);
    return Session(loaded_, slot, handle);
}

// The field has a fixed width and no guaranteed terminator, so its length comes from sizeof. "ABC"
// followed by blanks and "ABC" followed by a NUL and leftover bytes both give "ABC".
std::string token_label(const CK_TOKEN_INFO& info) {
    std::string_view label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    // Conforming drivers pad with blanks; some end the text with NULs instead.
    if (auto nul = label.find('\0'); nul != std::string_view::npos) {
        label = label.substr(0, nul);
    }
    return trim(label);
}

// Counts registry entries, not uses: two Module objects and a session on one driver still give 1.
std::size_t loaded_module_count() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.modules.size();
}

}  // namespace quorvel::pkcs11
