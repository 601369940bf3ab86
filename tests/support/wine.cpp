#include "support/wine.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace quorvel::test {

std::optional<std::string> wine_version() {
#if defined(_WIN32)
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) {
        return std::nullopt;
    }
    using VersionFunction = const char*(__cdecl*)();
    const auto get_version = reinterpret_cast<VersionFunction>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
    if (get_version == nullptr) {
        return std::nullopt;
    }
    return std::string(get_version());
#else
    return std::nullopt;
#endif
}

}  // namespace quorvel::test
