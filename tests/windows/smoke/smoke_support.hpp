// Code shared by the Windows smoke tests: Wine detection, the executable's folder, a private
// temporary folder per test, Windows error texts and UTF-8/UTF-16 conversion.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace smoke {

// Wine's version ("8.0", ...) when the process runs under Wine, found through ntdll's
// wine_get_version export; nothing on Windows.
std::optional<std::string> wine_version();

// Folder of the running test executable; the test data (PKCS#12 files, the plug-in DLL) is
// copied beside it by the build.
std::filesystem::path executable_dir();

// "<code> (<system message>)" for a Windows error code.
std::string error_text(DWORD code);

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

// A new, empty folder under %TEMP% for one test; removed again by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace smoke

// Where Wine is known to behave unlike Windows: when `differs` holds and the process runs under
// Wine, the test is reported as skipped with the observed difference. On Windows the assertions
// that follow the macro decide. Usage:
//   SMOKE_SKIP_IF_WINE_DIFFERS(pid != expected, "owning PID " << pid << " reported");
#define SMOKE_SKIP_IF_WINE_DIFFERS(differs, message)                       \
    do {                                                                   \
        if (differs) {                                                     \
            if (const auto smoke_wine_ = ::smoke::wine_version()) {        \
                GTEST_SKIP() << "Wine " << *smoke_wine_                    \
                             << " differs from Windows here: " << message; \
            }                                                              \
        }                                                                  \
    } while (false)
