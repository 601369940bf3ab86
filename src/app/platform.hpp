#pragma once

// The operating system's side of the agent's process: its memory kept from other processes, its
// threads' names, and the requests to end that come from outside the window (signals, the
// console, the end of the session). One file per system, chosen by src/app/CMakeLists.txt:
// platform_linux.cpp, platform_windows.cpp.

#include <atomic>
#include <functional>

class QGuiApplication;

namespace quorvel::platform {

// A window program started from a command prompt prints its --help, --version and log there
// (Windows gives such a program no console of its own); elsewhere nothing to do. Called first.
void attach_parent_console();

// The password and the PIN live in this process's memory while it runs: no core file may be
// written when it crashes, and other processes of the same user may not read its memory. Called
// before anything reads a secret or starts a thread.
void keep_memory_private();

// Names the calling thread as debuggers and the system's process lists show it (ASCII only).
void name_this_thread(const char* name);

// Takes over the requests to end from outside (SIGINT and SIGTERM; Ctrl+C, Ctrl+Break and the
// console's close button). Called once, before the QApplication exists and before other threads
// start; a request that arrives before route_quit_requests waits for it, or on Windows ends the
// process as it would have without the handler.
void install_quit_signals();

// From now on those requests, and the end of the user's session where the system announces it,
// run `quit` on the GUI thread. `stop` is set when Qt quits for a reason of the system's own.
void route_quit_requests(QGuiApplication& app, std::function<void()> quit, std::atomic<bool>& stop);

}  // namespace quorvel::platform
