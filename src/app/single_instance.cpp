#include "app/single_instance.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace quorvel {

namespace {

constexpr QByteArrayView SHOW_REQUEST = "show\n";
constexpr QByteArrayView SHOWN_REPLY = "ok\n";
constexpr int CONNECT_TIMEOUT_MS = 1000;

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

SingleInstance::SingleInstance(QString socket_path, int answer_timeout_ms, QObject* parent)
    : QObject(parent), path_(std::move(socket_path)), answer_timeout_ms_(answer_timeout_ms) {}

SingleInstance::~SingleInstance() = default;  // the server, a child, removes its socket file

SingleInstance::Claim SingleInstance::claim() {
    if (path_.isEmpty()) {
        return Claim::Unavailable;
    }
    Claim result{};
    if (ask_running(result)) {
        return result;
    }
    if (listen()) {
        return Claim::Listening;
    }
    if (server_->serverError() != QAbstractSocket::AddressInUseError) {
        return Claim::Unavailable;
    }
    // Either another agent began to listen since the first attempt, or one that was killed left
    // its socket file behind.
    if (ask_running(result)) {
        return result;
    }
    QLocalServer::removeServer(path_);
    return listen() ? Claim::Listening : Claim::Unavailable;
}

bool SingleInstance::ask_running(Claim& result) {
    QLocalSocket socket;
    socket.connectToServer(path_);
    if (!socket.waitForConnected(CONNECT_TIMEOUT_MS)) {
        return false;
    }
    socket.write(SHOW_REQUEST.data(), SHOW_REQUEST.size());
    QByteArray reply;
    const QDeadlineTimer deadline(answer_timeout_ms_);
    while (reply.size() < SHOWN_REPLY.size() && !deadline.hasExpired() &&
           socket.state() == QLocalSocket::ConnectedState) {
        if (socket.bytesToWrite() > 0) {
            socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
        } else if (socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            reply += socket.readAll();
        }
    }
    reply += socket.readAll();
    result = reply.startsWith(SHOWN_REPLY) ? Claim::Handed : Claim::Unanswered;
    return true;
}

bool SingleInstance::listen() {
    if (!server_) {
        server_ = new QLocalServer(this);
        // Read and write for the owner only, on top of the private folder.
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        connect(server_, &QLocalServer::newConnection, this, &SingleInstance::serve_next);
    }
    return server_->listen(path_);
}

void SingleInstance::serve_next() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that connects and says nothing is not kept waiting on forever.
        QTimer::singleShot(answer_timeout_ms_, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                // Nothing a later start sends is this long: whatever it is, it is not heard.
                if (socket->bytesAvailable() > 64) {
                    socket->abort();
                }
                return;
            }
            const QByteArray line = socket->readLine(64);
            if (line == SHOW_REQUEST) {
                emit show_requested();
                socket->write(SHOWN_REPLY.data(), SHOWN_REPLY.size());
            }
            socket->disconnectFromServer();
        });
    }
}

}  // namespace quorvel
