// Files with names outside ASCII, the atomic replace of a saved file, the user's folders and the
// code pages, as the agent's configuration and certificate loading will need them on Windows.
#include "smoke_support.hpp"

#include <shlobj.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct NameCase {
    const char* label;
    const wchar_t* folder;
    const wchar_t* file;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

class Utf16Names : public ::testing::TestWithParam<NameCase> {};

// Every name has a character outside Windows-1252 too, so that a detour through the ANSI code page
// cannot go unnoticed.
INSTANTIATE_TEST_SUITE_P(Names, Utf16Names,
                         ::testing::Values(NameCase{"Latin", L"José", L"configuração Ω.toml"},
                                           NameCase{"Cjk", L"São Paulo 東京", L"certificado ✓.pfx"},
                                           NameCase{"Astral", L"Área 😀", L"Ünïcødé 𝄞.txt"}),
                         [](const auto& name_case) { return std::string(name_case.param.label); });

TEST_P(Utf16Names, FileWrittenWithWfopenIsReadBackAndListedUnderItsOwnName) {
    smoke::TempDir temp;
    const fs::path folder = temp.path() / GetParam().folder;
    ASSERT_TRUE(fs::create_directory(folder));
    const fs::path file = folder / GetParam().file;
    const std::string content = "conteúdo ✓\n";

    FILE* out = _wfopen(file.c_str(), L"wb");
    ASSERT_NE(out, nullptr) << "_wfopen failed";
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out), content.size());
    ASSERT_EQ(std::fclose(out), 0);

    EXPECT_EQ(read_all(file), content) << "std::ifstream on a std::filesystem::path";

    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << smoke::error_text(GetLastError());
    char buffer[64] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    CloseHandle(h);
    EXPECT_EQ(std::string(buffer, got), content) << "CreateFileW";

    std::vector<std::wstring> listed;
    for (const auto& entry : fs::directory_iterator(folder)) {
        listed.push_back(entry.path().filename().wstring());
    }
    EXPECT_EQ(listed, std::vector<std::wstring>{GetParam().file});

    // The UTF-8 spelling (as config.toml stores it) names the same file.
    const std::string utf8 = smoke::to_utf8(file.wstring());
    EXPECT_EQ(fs::path(smoke::to_utf16(utf8)), file);
    const std::u8string u8 = file.u8string();
    EXPECT_EQ(std::string(u8.begin(), u8.end()), utf8);
    EXPECT_EQ(fs::file_size(fs::path(u8)), content.size());
}

TEST(CodePages, NarrowFopenReachesNonAsciiNamesOnlyUnderAUtf8AnsiCodePage) {
    smoke::TempDir temp;
    const fs::path file = temp.path() / L"certificado José Ω.pfx";
    std::ofstream(file, std::ios::binary) << "x";
    ASSERT_TRUE(fs::exists(file));

    const UINT acp = GetACP();
    std::printf("GetACP %u, GetOEMCP %u, console output code page %u\n", acp, GetOEMCP(),
                GetConsoleOutputCP());
    // std::fopen with UTF-8 bytes: the C runtime (msvcrt) reads them in the ANSI code page.
    const std::string utf8 = smoke::to_utf8(file.wstring());
    FILE* narrow = std::fopen(utf8.c_str(), "rb");
    if (narrow != nullptr) {
        std::fclose(narrow);
    }
    if (acp == CP_UTF8) {
        EXPECT_NE(narrow, nullptr);
    } else {
        EXPECT_EQ(narrow, nullptr) << "code page " << acp << " opened a UTF-8 spelled name";
    }
}

class AtomicReplace : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = temp_.path() / L"José";
        fs::create_directory(folder_);
        target_ = folder_ / L"config.toml";
        temporary_ = folder_ / L"config.toml.tmp";
        std::ofstream(target_, std::ios::binary) << "port = 1\n";
    }

    // Writes the temporary file the way the agent saves: CreateFileW, WriteFile, FlushFileBuffers.
    void write_temporary(const std::string& text) {
        HANDLE h = CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << smoke::error_text(GetLastError());
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        EXPECT_EQ(written, text.size());
        EXPECT_TRUE(FlushFileBuffers(h)) << smoke::error_text(GetLastError());
        EXPECT_TRUE(CloseHandle(h));
    }

    BOOL replace() {
        return MoveFileExW(temporary_.c_str(), target_.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }

    smoke::TempDir temp_;
    fs::path folder_, target_, temporary_;
};

TEST_F(AtomicReplace, FlushedTemporaryFileReplacesTheOldOne) {
    write_temporary("port = 65432\n");
    ASSERT_TRUE(replace()) << smoke::error_text(GetLastError());
    EXPECT_EQ(read_all(target_), "port = 65432\n");
    EXPECT_FALSE(fs::exists(temporary_));
    // And again over the file just written.
    write_temporary("port = 8080\n");
    ASSERT_TRUE(replace()) << smoke::error_text(GetLastError());
    EXPECT_EQ(read_all(target_), "port = 8080\n");
}

TEST_F(AtomicReplace, FailsAndKeepsBothFilesWhileTheOldOneIsOpenWithoutDeleteSharing) {
    write_temporary("port = 65432\n");
    HANDLE reader = CreateFileW(target_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const BOOL moved = replace();
    const DWORD error = GetLastError();
    CloseHandle(reader);
    EXPECT_FALSE(moved);
    EXPECT_TRUE(error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
        << smoke::error_text(error);
    EXPECT_EQ(read_all(target_), "port = 1\n");
    EXPECT_EQ(read_all(temporary_), "port = 65432\n");
    // Once the reader is gone the same call succeeds.
    ASSERT_TRUE(replace()) << smoke::error_text(GetLastError());
    EXPECT_EQ(read_all(target_), "port = 65432\n");
}

// The C runtime's rename(), which the Linux code uses for the same job, does not replace.
TEST_F(AtomicReplace, CRuntimeRenameRefusesToReplaceAnExistingFile) {
    write_temporary("port = 65432\n");
    errno = 0;
    EXPECT_NE(_wrename(temporary_.c_str(), target_.c_str()), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_all(target_), "port = 1\n");
    EXPECT_EQ(read_all(temporary_), "port = 65432\n");
}

TEST(UserFolders, AppdataVariableIsTheRoamingApplicationDataFolder) {
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    ASSERT_NE(appdata, nullptr);
    PWSTR known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &known), S_OK);
    const std::wstring roaming = known;
    CoTaskMemFree(known);
    std::printf("APPDATA=%s\n", smoke::to_utf8(appdata).c_str());
    EXPECT_TRUE(fs::path(appdata).is_absolute());
    EXPECT_TRUE(fs::is_directory(appdata));
    EXPECT_TRUE(fs::equivalent(fs::path(appdata), fs::path(roaming)));
    // The narrow variable is the same text only while it is ASCII.
    const char* narrow = std::getenv("APPDATA");
    ASSERT_NE(narrow, nullptr);
    if (std::wstring_view(appdata).find_first_not_of(
            L" !#$%&'()+,-.0123456789:;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
            L"abcdefghijklmnopqrstuvwxyz{}~") == std::wstring_view::npos) {
        EXPECT_EQ(smoke::to_utf16(narrow), appdata);
    }
}

}  // namespace
