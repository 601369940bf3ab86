// Linux and other POSIX systems: the socket file lies in a folder only this user can enter, so
// whatever listens there is this user's.

#include "app/single_instance.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace quorvel {

namespace {

// A real folder (not a link) that belongs to this user and that nobody else may enter.
bool private_folder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

std::string runtime_folder() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') {
        if (private_folder(dir)) {
            return dir;
        }
    }
    const std::string fallback =
        QDir::tempPath().toStdString() + "/quorvel-" + std::to_string(::getuid());
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
        return {};
    }
    return private_folder(fallback) ? fallback : std::string{};
}

}  // namespace

QString instance_socket_path(const std::filesystem::path& config_file) {
    const std::string folder = runtime_folder();
    if (folder.empty()) {
        return {};
    }
    // The same user may run agents with separate configurations (another HOME); each is its own
    // agent. 16 hex digits keep the path well inside the 108 bytes a socket address holds.
    const QByteArray key =
        QCryptographicHash::hash(QByteArray::fromStdString(config_file.lexically_normal().string()),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return QString::fromStdString(folder) + QStringLiteral("/quorvel-") + QString::fromLatin1(key) +
           QStringLiteral(".sock");
}

bool server_is_this_user(QLocalSocket& /*socket*/) {
    return true;
}

bool wait_until_agent_gone(const QString& socket_path, qint64 /*pid*/,
                           const QDeadlineTimer& deadline) {
    // The agent stops listening as its last step. Its process may then be a zombie that its
    // parent has not reaped yet, so the socket, not the process, tells that it is through.
    while (!deadline.hasExpired()) {
        QLocalSocket probe;
        probe.connectToServer(socket_path);
        if (!probe.waitForConnected(100)) {
            return true;
        }
        probe.abort();
        QThread::msleep(50);
    }
    return false;
}

}  // namespace quorvel
