// A small PKCS#11 module for tests: tokens and objects set up by the test, scripted return
// values per function or for the n-th call, a log of every call, and just enough of the standard
// behaviour (sessions, one login per token, object search, attribute reading, signing) for the
// error paths that a real token does not produce on demand.

#include "fake_pkcs11.h"

#include <p11-kit/pkcs11.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Object {
    CK_OBJECT_HANDLE handle;
    CK_OBJECT_CLASS cls;
    std::optional<Bytes> id;
    Bytes value;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> extra;  // further attributes set by the test
};

struct Token {
    CK_SLOT_ID slot;
    std::string label;
    std::string pin;
    std::vector<Object> objects;
    CK_FLAGS flags = 0;  // added to the flags every token reports
    bool present = true;
};

struct SessionState {
    CK_SLOT_ID slot = 0;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t position = 0;
    bool signing = false;
    CK_OBJECT_HANDLE signing_key = CK_INVALID_HANDLE;
    bool context_login = false;  // CKU_CONTEXT_SPECIFIC login for the operation in progress
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool initialized = false;
    CK_FLAGS init_flags = 0;
    int initialize_calls = 0;
    int finalize_calls = 0;
    std::vector<Token> tokens;
    CK_OBJECT_HANDLE next_object = 1;
    CK_SESSION_HANDLE next_session = 1;
    std::map<CK_SESSION_HANDLE, SessionState> sessions;
    std::set<CK_SLOT_ID> logged_in;
    std::map<std::string, CK_RV> scripted;
    long fail_at = 0;
    CK_RV fail_rv = CKR_OK;
    long calls = 0;
    std::vector<std::string> log;
    std::string log_text;
    std::optional<Bytes> sign_result;
    bool hold_sign = false;
    bool sign_entered = false;
    bool hold_login = false;
    bool login_entered = false;
};

State& state() {
    static State instance;
    return instance;
}

std::string hex(const unsigned char* data, std::size_t len) {
    std::string out;
    char buf[3];
    for (std::size_t i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
    }
    return out;
}

// Counts and logs the call; returns the scripted answer for it, or CKR_OK.
CK_RV enter(State& s, const char* function, const std::string& details = {}) {
    ++s.calls;
    s.log.push_back(details.empty() ? std::string(function)
                                    : std::string(function) + " " + details);
    if (s.fail_at != 0 && s.fail_at == s.calls) {
        return s.fail_rv;
    }
    if (auto found = s.scripted.find(function); found != s.scripted.end()) {
        return found->second;
    }
    if (!s.initialized && std::strcmp(function, "C_Initialize") != 0 &&
        std::strcmp(function, "C_GetFunctionList") != 0) {
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    return CKR_OK;
}

Token* token_of(State& s, CK_SLOT_ID slot) {
    for (Token& token : s.tokens) {
        if (token.slot == slot && token.present) {
            return &token;
        }
    }
    return nullptr;
}

Token* any_token_of(State& s, CK_SLOT_ID slot) {
    for (Token& token : s.tokens) {
        if (token.slot == slot) {
            return &token;
        }
    }
    return nullptr;
}

bool always_authenticate(const Object& object) {
    auto found = object.extra.find(CKA_ALWAYS_AUTHENTICATE);
    return found != object.extra.end() && !found->second.empty() && found->second[0] != 0;
}

SessionState* session_of(State& s, CK_SESSION_HANDLE handle) {
    auto found = s.sessions.find(handle);
    return found == s.sessions.end() ? nullptr : &found->second;
}

bool visible(const State& s, const SessionState& session, const Object& object) {
    return object.cls != CKO_PRIVATE_KEY || s.logged_in.count(session.slot) != 0;
}

Object* object_of(State& s, const SessionState& session, CK_OBJECT_HANDLE handle) {
    Token* token = token_of(s, session.slot);
    if (token == nullptr) {
        return nullptr;
    }
    for (Object& object : token->objects) {
        if (object.handle == handle && visible(s, session, object)) {
            return &object;
        }
    }
    return nullptr;
}

bool matches(const Object& object, const CK_ATTRIBUTE& wanted) {
    const auto* value = static_cast<const unsigned char*>(wanted.pValue);
    switch (wanted.type) {
        case CKA_CLASS:
            return wanted.ulValueLen == sizeof(CK_OBJECT_CLASS) &&
                   std::memcmp(value, &object.cls, sizeof(CK_OBJECT_CLASS)) == 0;
        case CKA_ID:
            return object.id && object.id->size() == wanted.ulValueLen &&
                   (wanted.ulValueLen == 0 ||
                    std::memcmp(value, object.id->data(), wanted.ulValueLen) == 0);
        default: {
            auto found = object.extra.find(wanted.type);
            return found != object.extra.end() && found->second.size() == wanted.ulValueLen &&
                   (wanted.ulValueLen == 0 ||
                    std::memcmp(value, found->second.data(), wanted.ulValueLen) == 0);
        }
    }
}

CK_RV fake_initialize(CK_VOID_PTR args) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (CK_RV rv = enter(s, "C_Initialize"); rv != CKR_OK) {
        return rv;
    }
    if (s.initialized) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    s.init_flags = args != nullptr ? static_cast<CK_C_INITIALIZE_ARGS*>(args)->flags : 0;
    s.initialized = true;
    ++s.initialize_calls;
    return CKR_OK;
}

CK_RV fake_finalize(CK_VOID_PTR) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (CK_RV rv = enter(s, "C_Finalize"); rv != CKR_OK) {
        return rv;
    }
    s.sessions.clear();
    s.logged_in.clear();
    s.initialized = false;
    ++s.finalize_calls;
    return CKR_OK;
}

CK_RV fake_get_slot_list(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (CK_RV rv = enter(s, "C_GetSlotList"); rv != CKR_OK) {
        return rv;
    }
    std::vector<CK_SLOT_ID> present;
    for (const Token& token : s.tokens) {
        if (token.present) {
            present.push_back(token.slot);
        }
    }
    const CK_ULONG n = present.size();
    if (slots == nullptr) {
        *count = n;
        return CKR_OK;
    }
    if (*count < n) {
        *count = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < n; ++i) {
        slots[i] = present[i];
    }
    *count = n;
    return CKR_OK;
}

CK_RV fake_get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (CK_RV rv = enter(s, "C_GetTokenInfo", "slot=" + std::to_string(slot)); rv != CKR_OK) {
        return rv;
    }
    Token* token = token_of(s, slot);
    if (token == nullptr) {
        return any_token_of(s, slot) != nullptr ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
    }
    std::memset(info, ' ', sizeof *info);
    std::memcpy(info->label, token->label.data(),
                std::min(token->label.size(), sizeof info->label));
    info->flags =
        CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | token->flags;
    return CKR_OK;
}

CK_RV fake_open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                        CK_SESSION_HANDLE_PTR handle) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    char details[64];
    std::snprintf(details, sizeof details, "slot=%lu flags=0x%lx", slot, flags);
    if (CK_RV rv = enter(s, "C_OpenSession", details); rv != CKR_OK) {
        return rv;
    }
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    if (token_of(s, slot) == nullptr) {
        return any_token_of(s, slot) != nullptr ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
    }
    *handle = s.next_session++;
    s.sessions[*handle].slot = slot;
    return CKR_OK;
}

CK_RV fake_close_session(CK_SESSION_HANDLE handle) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (CK_RV rv = enter(s, "C_CloseSession"); rv != CKR_OK) {
        return rv;
    }
    SessionState* session = session_of(s, handle);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    const CK_SLOT_ID slot = session->slot;
    s.sessions.erase(handle);
    bool others = false;
    for (const auto& entry : s.sessions) {
        others = others || entry.second.slot == slot;
    }
    if (!others) {
        s.logged_in.erase(slot);  // the login ends with the token's last session
    }
    return CKR_OK;
}

CK_RV fake_login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    std::string details = "user=" + std::to_string(user);
    if (pin == nullptr) {
        details += " pin=none";
    }
    if (CK_RV rv = enter(s, "C_Login", details); rv != CKR_OK) {
        return rv;
    }
    if (s.hold_login) {
        // A reader with a keypad: the call waits while the person types.
        s.login_entered = true;
        s.changed.notify_all();
        s.changed.wait(lock, [&s] { return !s.hold_login; });
        s.log.emplace_back("C_Login.end");
    }
    SessionState* session = session_of(s, handle);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    const Token* token = token_of(s, session->slot);
    if (token == nullptr) {
        return CKR_DEVICE_REMOVED;
    }
    if (pin == nullptr && (token->flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0) {
        return CKR_ARGUMENTS_BAD;
    }
    // On the reader the person types the right PIN; a wrong one is scripted through C_Login.
    const bool pin_ok =
        pin == nullptr || std::string(reinterpret_cast<const char*>(pin), len) == token->pin;
    if (user == CKU_CONTEXT_SPECIFIC) {
        if (!session->signing) {
            return CKR_OPERATION_NOT_INITIALIZED;
        }
        if (!pin_ok) {
            return CKR_PIN_INCORRECT;
        }
        session->context_login = true;
        return CKR_OK;
    }
    if (s.logged_in.count(session->slot) != 0) {
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    if (!pin_ok) {
        return CKR_PIN_INCORRECT;
    }
    s.logged_in.insert(session->slot);
    return CKR_OK;
}

CK_RV fake_logout(CK_SESSION_HANDLE handle) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (CK_RV rv = enter(s, "C_Logout"); rv != CKR_OK) {
        return rv;
    }
    SessionState* session = session_of(s, handle);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (s.logged_in.erase(session->slot) == 0) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

CK_RV fake_find_objects_init(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::string details;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attrs[i].type == CKA_CLASS && attrs[i].ulValueLen == sizeof(CK_OBJECT_CLASS)) {
            details +=
                "class=" + std::to_string(*static_cast<CK_OBJECT_CLASS*>(attrs[i].pValue)) + " ";
        } else if (attrs[i].type == CKA_ID) {
            details +=
                "id=" + hex(static_cast<unsigned char*>(attrs[i].pValue), attrs[i].ulValueLen) +
                " ";
        }
    }
    if (!details.empty()) {
        details.pop_back();
    }
    if (CK_RV rv = enter(s, "C_FindObjectsInit", details); rv != CKR_OK) {
        return rv;
    }
    SessionState* session = session_of(s, handle);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (session->finding) {
        return CKR_OPERATION_ACTIVE;
    }
    session->found.clear();
    session->position = 0;
    for (const Object& object : token_of(s, session->slot)->objects) {
        bool all = visible(s, *session, object);
        for (CK_ULONG i = 0; all && i < count; ++i) {
            all = matches(object, attrs[i]);
        }
        if (all) {
            session->found.push_back(object.handle);
        }
    }
    session->finding = true;
    return CKR_OK;
}

CK_RV fake_find_objects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                        CK_ULONG_PTR count) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (CK_RV rv = enter(s, "C_FindObjects"); rv != CKR_OK) {
        return rv;
    }
    SessionState* session = session_of(s, handle);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (!session->finding) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    CK_ULONG n = 0;
    while (n < max && session->position < session->found.size()) {
        out[n++] = session->found[session->position++];
    }
    *count = n;
    return CKR_OK;
}

CK_RV fake_find_objects_final(CK_SESSION_HANDLE handle) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (CK_RV rv = enter(s, "C_FindObjectsFinal"); rv != CKR_OK) {
        return rv;
    }
    SessionState* session = session_of(s, handle);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (!session->finding) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    session->finding = false;
    return CKR_OK;
}

CK_RV fake_get_attribute_value(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE handle_object,
                               CK_ATTRIBUTE_PTR attrs, CK_ULONG count) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (CK_RV rv = enter(s, "C_GetAttributeValue", "object=" + std::to_string(handle_object));
        rv != CKR_OK) {
        return rv;
    }
    SessionState* session = session_of(s, handle);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (token_of(s, session->slot) == nullptr) {
        return CKR_DEVICE_REMOVED;
    }
    const Object* object = object_of(s, *session, handle_object);
    if (object == nullptr) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        Bytes value;
        bool present = true;
        switch (attrs[i].type) {
            case CKA_CLASS:
                value.assign(
                    reinterpret_cast<const unsigned char*>(&object->cls),
                    reinterpret_cast<const unsigned char*>(&object->cls) + sizeof object->cls);
                break;
            case CKA_ID:
                present = object->id.has_value();
                if (present) {
                    value = *object->id;
                }
                break;
            case CKA_VALUE:
                value = object->value;
                break;
            default:
                if (auto found = object->extra.find(attrs[i].type); found != object->extra.end()) {
                    value = found->second;
                } else {
                    present = false;
                }
        }
        if (!present) {
            attrs[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (attrs[i].pValue == nullptr) {
            attrs[i].ulValueLen = value.size();
        } else if (attrs[i].ulValueLen < value.size()) {
            attrs[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            result = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!value.empty()) {
                std::memcpy(attrs[i].pValue, value.data(), value.size());
            }
            attrs[i].ulValueLen = value.size();
        }
    }
    return result;
}

CK_RV fake_sign_init(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    char details[96];
    std::snprintf(details, sizeof details, "mechanism=0x%lx key=%lu", mechanism->mechanism, key);
    if (CK_RV rv = enter(s, "C_SignInit", details); rv != CKR_OK) {
        return rv;
    }
    SessionState* session = session_of(s, handle);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    const Object* object = object_of(s, *session, key);
    if (object == nullptr || object->cls != CKO_PRIVATE_KEY) {
        return CKR_KEY_HANDLE_INVALID;
    }
    if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    session->signing = true;
    session->signing_key = key;
    session->context_login = false;
    return CKR_OK;
}

CK_RV fake_sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG data_len,
                CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (CK_RV rv = enter(s, "C_Sign", "data=" + hex(data, data_len)); rv != CKR_OK) {
        if (SessionState* session = session_of(s, handle)) {
            session->signing = false;  // a failing C_Sign ends the operation
        }
        return rv;
    }
    SessionState* session = session_of(s, handle);
    if (session == nullptr) {
        return CKR_SESSION_HANDLE_INVALID;
    }
    if (!session->signing) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (token_of(s, session->slot) == nullptr) {
        session->signing = false;
        return CKR_DEVICE_REMOVED;
    }
    if (const Object* key = object_of(s, *session, session->signing_key);
        key != nullptr && always_authenticate(*key) && !session->context_login) {
        session->signing = false;
        return CKR_USER_NOT_LOGGED_IN;
    }
    const Bytes result = s.sign_result ? *s.sign_result : Bytes(data, data + data_len);
    if (signature == nullptr) {
        *signature_len = result.size();
        return CKR_OK;
    }
    if (*signature_len < result.size()) {
        *signature_len = result.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (s.hold_sign) {
        s.sign_entered = true;
        s.changed.notify_all();
        s.changed.wait(lock, [&s] { return !s.hold_sign; });
        session = session_of(s, handle);
        if (session == nullptr) {
            s.log.emplace_back("C_Sign.end session-gone");
            return CKR_SESSION_HANDLE_INVALID;
        }
    }
    if (!result.empty()) {
        std::memcpy(signature, result.data(), result.size());
    }
    *signature_len = result.size();
    session->signing = false;
    session->context_login = false;
    s.log.emplace_back("C_Sign.end");
    return CKR_OK;
}

CK_FUNCTION_LIST function_list = [] {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = fake_initialize;
    list.C_Finalize = fake_finalize;
    list.C_GetFunctionList = C_GetFunctionList;
    list.C_GetSlotList = fake_get_slot_list;
    list.C_GetTokenInfo = fake_get_token_info;
    list.C_OpenSession = fake_open_session;
    list.C_CloseSession = fake_close_session;
    list.C_Login = fake_login;
    list.C_Logout = fake_logout;
    list.C_FindObjectsInit = fake_find_objects_init;
    list.C_FindObjects = fake_find_objects;
    list.C_FindObjectsFinal = fake_find_objects_final;
    list.C_GetAttributeValue = fake_get_attribute_value;
    list.C_SignInit = fake_sign_init;
    list.C_Sign = fake_sign;
    return list;
}();

}  // namespace

extern "C" {

FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (CK_RV rv = enter(s, "C_GetFunctionList"); rv != CKR_OK) {
        return rv;
    }
    *list = &function_list;
    return CKR_OK;
}

void fake_reset(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.initialized = false;
    s.init_flags = 0;
    s.initialize_calls = 0;
    s.finalize_calls = 0;
    s.tokens.clear();
    s.next_object = 1;
    s.next_session = 1;
    s.sessions.clear();
    s.logged_in.clear();
    s.scripted.clear();
    s.fail_at = 0;
    s.fail_rv = CKR_OK;
    s.calls = 0;
    s.log.clear();
    s.sign_result.reset();
    s.hold_sign = false;
    s.sign_entered = false;
    s.hold_login = false;
    s.login_entered = false;
    s.changed.notify_all();
}

void fake_set_token_flags(unsigned long slot, unsigned long flags) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (Token* token = any_token_of(s, slot)) {
        token->flags = flags;
    }
}

void fake_set_token_present(unsigned long slot, int present) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Token* token = any_token_of(s, slot);
    if (token == nullptr) {
        return;
    }
    token->present = present != 0;
    if (!token->present) {
        // Pulling the token out ends its sessions and its login; their handles become invalid.
        for (auto it = s.sessions.begin(); it != s.sessions.end();) {
            it = it->second.slot == slot ? s.sessions.erase(it) : std::next(it);
        }
        s.logged_in.erase(slot);
    }
}

void fake_set_attribute(unsigned long object, unsigned long type, const unsigned char* value,
                        size_t len) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (Token& token : s.tokens) {
        for (Object& candidate : token.objects) {
            if (candidate.handle == object) {
                candidate.extra[type] = Bytes(value, value + len);
            }
        }
    }
}

void fake_hold_login(int hold) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.hold_login = hold != 0;
    if (!s.hold_login) {
        s.login_entered = false;
    }
    s.changed.notify_all();
}

void fake_wait_login_entered(void) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&s] { return s.login_entered; });
}

int fake_login_entered(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.login_entered ? 1 : 0;
}

void fake_add_token(unsigned long slot, const char* label, const char* pin) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.tokens.push_back(Token{slot, label, pin, {}, 0, true});
}

unsigned long fake_add_object(unsigned long slot, unsigned long object_class,
                              const unsigned char* id, long id_len, const unsigned char* value,
                              size_t value_len) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    Token* token = token_of(s, slot);
    if (token == nullptr) {
        return CK_INVALID_HANDLE;
    }
    Object object{s.next_object++, object_class, std::nullopt, Bytes(value, value + value_len), {}};
    if (id_len >= 0) {
        object.id = Bytes(id, id + id_len);
    }
    token->objects.push_back(object);
    return object.handle;
}

void fake_set_rv(const char* function, unsigned long rv) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (rv == CKR_OK) {
        s.scripted.erase(function);
    } else {
        s.scripted[function] = rv;
    }
}

void fake_fail_call(long n, unsigned long rv) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.fail_at = n;
    s.fail_rv = rv;
}

void fake_set_sign_result(const unsigned char* data, size_t len) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.sign_result = Bytes(data, data + len);
}

void fake_hold_sign(int hold) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.hold_sign = hold != 0;
    if (!s.hold_sign) {
        s.sign_entered = false;
    }
    s.changed.notify_all();
}

void fake_wait_sign_entered(void) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&s] { return s.sign_entered; });
}

const char* fake_call_log(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.log_text.clear();
    for (const std::string& line : s.log) {
        s.log_text += line;
        s.log_text += '\n';
    }
    return s.log_text.c_str();
}

long fake_call_count(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

int fake_initialized(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.initialized ? 1 : 0;
}

unsigned long fake_init_flags(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.init_flags;
}

int fake_initialize_calls(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.initialize_calls;
}

int fake_finalize_calls(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.finalize_calls;
}

int fake_open_sessions(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return static_cast<int>(s.sessions.size());
}

int fake_logged_in(void) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.logged_in.empty() ? 0 : 1;
}

}  // extern "C"
