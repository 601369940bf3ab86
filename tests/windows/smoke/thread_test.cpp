// Naming threads: the agent names its HTTP thread with pthread_setname_np on Linux; on Windows the
// same call goes to winpthreads, and SetThreadDescription is the system's own way. Debian's
// mingw-w64 headers do not declare SetThreadDescription/GetThreadDescription (the import library
// has them), and Windows has them only since 10 version 1607: they are looked up at run time.
#include "smoke_support.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename F>
F kernel32_function(const char* name) {
    return reinterpret_cast<F>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

TEST(ThreadNames, WinpthreadsAndSetThreadDescriptionBothKeepTheName) {
    std::string pthread_name;
    std::wstring description;
    int set_result = -1;
    HRESULT set_description = E_FAIL;
    HRESULT get_description = E_FAIL;
    const auto set_thread_description = kernel32_function<SetDescription>("SetThreadDescription");
    const auto get_thread_description = kernel32_function<GetDescription>("GetThreadDescription");
    ASSERT_NE(set_thread_description, nullptr);
    ASSERT_NE(get_thread_description, nullptr);
    std::thread worker([&] {
        set_result = pthread_setname_np(pthread_self(), "HTTPServer");
        char buffer[64] = {};
        if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) {
            pthread_name = buffer;
        }
        set_description = set_thread_description(GetCurrentThread(), L"Servidor HTTP ✓");
        PWSTR text = nullptr;
        get_description = get_thread_description(GetCurrentThread(), &text);
        if (SUCCEEDED(get_description) && text != nullptr) {
            description = text;
            LocalFree(text);
        }
    });
    worker.join();
    EXPECT_EQ(set_result, 0);
    EXPECT_EQ(pthread_name, "HTTPServer");
    EXPECT_TRUE(SUCCEEDED(set_description)) << std::hex << set_description;
    EXPECT_TRUE(SUCCEEDED(get_description)) << std::hex << get_description;
    EXPECT_EQ(description, L"Servidor HTTP ✓");
}

}  // namespace
