#include "support/platform.hpp"

#include "core/files.hpp"

#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace quorvel::test {

#if defined(_WIN32)
namespace {

std::wstring wide(const std::string& utf8) {
    return files::path_from_utf8(utf8).wstring();
}

}  // namespace

void set_environment(const std::string& name, const std::optional<std::string>& value) {
    // An empty value removes the variable for _wputenv_s; so does nullopt here.
    _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

std::optional<std::string> environment(const std::string& name) {
    const wchar_t* value = _wgetenv(wide(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return files::utf8(std::filesystem::path(value));
}

std::optional<std::string> owner_only_problem(const std::filesystem::path& file) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = file.wstring();
    const DWORD status =
        ::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        return "GetNamedSecurityInfoW failed with " + std::to_string(status);
    }
    std::optional<std::string> problem;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    HANDLE token = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    if (dacl == nullptr) {
        problem = "no DACL: everyone has full access";
    } else {
        for (DWORD i = 0; i < dacl->AceCount && !problem; ++i) {
            void* ace = nullptr;
            ::GetAce(dacl, i, &ace);
            const auto* header = static_cast<ACE_HEADER*>(ace);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
                continue;  // deny entries take nothing away from the owner's privacy
            }
            PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            if (!::EqualSid(sid, self)) {
                wchar_t* text = nullptr;
                ::ConvertSidToStringSidW(sid, &text);
                problem = "access allowed to " + files::utf8(std::filesystem::path(text)) +
                          " (entry " + std::to_string(i + 1) + " of " +
                          std::to_string(dacl->AceCount) + ")";
                ::LocalFree(text);
            }
        }
        if (!problem && dacl->AceCount == 0) {
            problem = "an empty DACL: not even the owner may read it";
        }
        // Unprotected, the folder's inheritable entries would be added when the list is
        // next applied from above.
        if (!problem && (control & SE_DACL_PROTECTED) == 0) {
            problem = "the DACL inherits entries from the folder";
        }
    }
    ::LocalFree(descriptor);
    return problem;
}

#else

void set_environment(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::optional<std::string> environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::optional<std::string> owner_only_problem(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return "stat failed";
    }
    if ((st.st_mode & 0777) != 0600) {
        return "mode " + std::to_string(st.st_mode & 0777) + " (octal " +
               std::to_string(((st.st_mode >> 6) & 7) * 100 + ((st.st_mode >> 3) & 7) * 10 +
                              (st.st_mode & 7)) +
               "), not 600";
    }
    return std::nullopt;
}

#endif

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(environment(name_)) {
    set_environment(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    set_environment(name_, previous_);
}

}  // namespace quorvel::test
