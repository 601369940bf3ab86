// Windows: the console's control events and the end of the session run the quit operation.

#include "app/platform.hpp"

#include <QGuiApplication>
#include <QMetaObject>
#include <QSessionManager>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace quorvel::platform {
namespace {

// Set once the window exists; until then a console event gets Windows' own handling.
std::function<void()> g_quit_on_gui_thread;

// Windows calls the handler on a thread of its own; posting to the event loop is safe from any
// thread.
BOOL WINAPI on_console_control(DWORD event) {
    if (!g_quit_on_gui_thread) {
        return FALSE;
    }
    QMetaObject::invokeMethod(
        qApp, [] { g_quit_on_gui_thread(); }, Qt::QueuedConnection);
    if (event == CTRL_CLOSE_EVENT) {
        // Windows ends the process when the handler returns from a close event: leave the
        // quit operation the few seconds it is given.
        ::Sleep(4000);
    }
    return TRUE;
}

}  // namespace

void attach_parent_console() {
    // Standard streams given by the parent (a pipe, a file, a test's capture) are kept as they are.
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    const bool has_out = out != nullptr && out != INVALID_HANDLE_VALUE;
    const bool has_err = err != nullptr && err != INVALID_HANDLE_VALUE;
    if ((has_out && has_err) || !::AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    if (!has_out) {
        std::freopen("CONOUT$", "w", stdout);
    }
    if (!has_err) {
        std::freopen("CONOUT$", "w", stderr);
    }
}

// Nothing is done: Windows has no switch like Linux's not-dumpable flag for a process to keep
// others of the same user out of its memory.
void keep_memory_private() {}

void name_this_thread(const char* name) {
    // Windows 10 1607 and later; looked up rather than linked, as the mingw-w64 headers do not
    // declare it and older systems do not have it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) {
        const std::wstring wide(name, name + std::strlen(name));
        set_description(::GetCurrentThread(), wide.c_str());
    }
}

void install_quit_signals() {
    ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

void route_quit_requests(QGuiApplication& app, std::function<void()> quit,
                         std::atomic<bool>& stop) {
    g_quit_on_gui_thread = quit;
    // Logging off or shutting Windows down: Qt asks the application to save its data
    // (WM_QUERYENDSESSION); the quit operation then stops the server and closes the window.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app,
                     [quit = std::move(quit)](QSessionManager&) { quit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&stop] { stop = true; });
}

}  // namespace quorvel::platform
