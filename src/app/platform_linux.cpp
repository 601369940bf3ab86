// Linux: the process made not dumpable, and the quit signals turned into a byte on a socket pair
// that the event loop watches.

#include "app/platform.hpp"

#include <QGuiApplication>
#include <QSocketNotifier>

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace quorvel::platform {
namespace {

// The signal handler's end [0] and the event loop's end [1]. Writing one byte is all a signal
// handler may safely do; the event loop does the rest.
int g_signal_fds[2] = {-1, -1};

void on_terminate_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(g_signal_fds[0], &byte, 1);
}

}  // namespace

// The standard streams are the terminal's already.
void attach_parent_console() {}

// Not dumpable: no core file, and neither ptrace nor /proc/<pid>/mem for other processes of the
// same user, whose /proc files then belong to root.
void keep_memory_private() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
}

void name_this_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

void install_quit_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_fds) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// The session's end reaches a Linux desktop program as SIGTERM, so `stop` needs no path of its own.
void route_quit_requests(QGuiApplication& app, std::function<void()> quit, std::atomic<bool>&) {
    if (g_signal_fds[1] < 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(g_signal_fds[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [quit = std::move(quit)] {
        char buffer[16];
        [[maybe_unused]] const auto n = ::read(g_signal_fds[1], buffer, sizeof buffer);
        quit();
    });
}

}  // namespace quorvel::platform
