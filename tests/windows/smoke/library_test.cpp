// Loading a driver DLL at run time from a folder with a non-ASCII name, as the agent will load a
// token maker's PKCS#11 module.
#include "smoke_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

struct FunctionList {
    unsigned char major;
    unsigned char minor;
    int (*add)(int, int);
    DWORD (*loader_thread)();
};
using GetFunctionList = int (*)(const FunctionList**);

template <typename F>
F symbol(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

TEST(DriverLibrary, LoadedByWidePathAndCalledThroughItsFunctionTable) {
    smoke::TempDir temp;
    const fs::path folder = temp.path() / L"Módulos ✓";
    fs::create_directory(folder);
    const fs::path dll = folder / L"token-ção.dll";
    fs::copy_file(smoke::executable_dir() / L"smoke_plugin.dll", dll);

    HMODULE module = LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << smoke::error_text(GetLastError());
    auto get = symbol<GetFunctionList>(module, "smoke_get_function_list");
    ASSERT_NE(get, nullptr) << smoke::error_text(GetLastError());
    EXPECT_EQ(symbol<void (*)()>(module, "C_GetFunctionList"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

    const FunctionList* list = nullptr;
    EXPECT_EQ(get(nullptr), 7);
    ASSERT_EQ(get(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->major, 2);
    EXPECT_EQ(list->minor, 40);
    EXPECT_EQ(list->add(40, 2), 42);
    EXPECT_EQ(list->loader_thread(), GetCurrentThreadId());

    wchar_t loaded_from[MAX_PATH * 2] = {};
    ASSERT_GT(GetModuleFileNameW(module, loaded_from, MAX_PATH * 2), 0u);
    EXPECT_TRUE(fs::equivalent(fs::path(loaded_from), dll));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(DriverLibrary, MissingFileIsReportedAsModuleNotFound) {
    smoke::TempDir temp;
    HMODULE module = LoadLibraryW((temp.path() / L"não-existe.dll").c_str());
    const DWORD error = GetLastError();
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << smoke::error_text(error);
}

}  // namespace
