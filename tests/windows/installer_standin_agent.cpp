// A stand-in for quorvel.exe in the installer test: it keeps the agent's command-line contract for
// --background, --quit and --version and nothing else.
//
//   --background  holds the named mutex for its whole life and waits for the quit event.
//                 QUORVEL_STANDIN_READY names a file written once both exist;
//                 QUORVEL_STANDIN_IGNORE_QUIT=1 makes it an agent that never quits.
//   --quit        sets the quit event and waits until the running one has released the mutex
//                 (QUORVEL_STANDIN_QUIT_WAIT_MS, 10000 by default): exit 0 when none ran or it
//                 quit, 1 when it did not quit in time.
//   --version     prints "quorvel <STANDIN_VERSION>".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#ifndef STANDIN_VERSION
#define STANDIN_VERSION "0.0.0"
#endif

namespace {

// Local\ names: one agent per user session, as the real agent's single-instance rule.
constexpr const wchar_t* kMutexName = L"Local\\quorvel-installer-test-running";
constexpr const wchar_t* kQuitEventName = L"Local\\quorvel-installer-test-quit";

std::wstring environment(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value != nullptr ? value : L"";
}

int run_background() {
    HANDLE running = CreateMutexW(nullptr, TRUE, kMutexName);
    if (running == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        return 3;
    }
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, kQuitEventName);
    if (quit == nullptr) {
        return 4;
    }
    const std::wstring ready = environment(L"QUORVEL_STANDIN_READY");
    if (!ready.empty()) {
        HANDLE file = CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return 5;
        }
        CloseHandle(file);
    }
    const bool stubborn = environment(L"QUORVEL_STANDIN_IGNORE_QUIT") == L"1";
    for (;;) {
        WaitForSingleObject(quit, INFINITE);
        if (!stubborn) {
            break;
        }
        ResetEvent(quit);
    }
    ReleaseMutex(running);
    CloseHandle(running);
    CloseHandle(quit);
    return 0;
}

int run_quit() {
    HANDLE quit = OpenEventW(EVENT_MODIFY_STATE, FALSE, kQuitEventName);
    if (quit == nullptr) {
        return 0;
    }
    HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, kMutexName);
    SetEvent(quit);
    CloseHandle(quit);
    if (running == nullptr) {
        return 0;
    }
    const std::wstring wait = environment(L"QUORVEL_STANDIN_QUIT_WAIT_MS");
    const DWORD wait_ms =
        wait.empty() ? 10000 : static_cast<DWORD>(std::wcstoul(wait.c_str(), nullptr, 10));
    // A mutex whose owner exits without releasing it is signalled as abandoned: gone either way.
    const DWORD result = WaitForSingleObject(running, wait_ms);
    const bool gone = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    if (gone) {
        ReleaseMutex(running);
    }
    CloseHandle(running);
    return gone ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring option = argc > 1 ? argv[1] : L"";
    if (option == L"--background") {
        return run_background();
    }
    if (option == L"--quit") {
        return run_quit();
    }
    if (option == L"--version") {
        std::printf("quorvel %s\n", STANDIN_VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: quorvel.exe --background | --quit | --version\n");
    return 2;
}
