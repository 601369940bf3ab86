#include "app/single_instance.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <charconv>
#include <utility>

namespace quorvel {

namespace {

constexpr QByteArrayView SHOW_REQUEST = "show\n";
constexpr QByteArrayView SHOWN_REPLY = "ok\n";
// Answered with "bye <process id>\n", so that the later start can wait for that process to end.
constexpr QByteArrayView QUIT_REQUEST = "quit\n";
constexpr QByteArrayView QUITTING_REPLY = "bye ";
constexpr int CONNECT_TIMEOUT_MS = 1000;

// Sends `request` and reads the reply's first line, until `deadline`; empty when none came.
QByteArray exchange(QLocalSocket& socket, QByteArrayView request, const QDeadlineTimer& deadline) {
    socket.write(request.data(), request.size());
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() < 64 && !deadline.hasExpired() &&
           socket.state() == QLocalSocket::ConnectedState) {
        if (socket.bytesToWrite() > 0) {
            socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
        } else if (socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            reply += socket.readAll();
        }
    }
    reply += socket.readAll();
    return reply;
}

}  // namespace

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
    // A listener of another user (where the system lets one take the name) is not an agent of
    // ours: it is neither asked nor believed.
    if (!server_is_this_user(socket)) {
        result = Claim::Unanswered;
        return true;
    }
    const QByteArray reply = exchange(socket, SHOW_REQUEST, QDeadlineTimer(answer_timeout_ms_));
    result = reply.startsWith(SHOWN_REPLY) ? Claim::Handed : Claim::Unanswered;
    return true;
}

QuitOutcome ask_running_agent_to_quit(const QString& socket_path, int timeout_ms) {
    if (socket_path.isEmpty()) {
        return QuitOutcome::none_running;
    }
    const QDeadlineTimer deadline(timeout_ms);
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (!socket.waitForConnected(CONNECT_TIMEOUT_MS)) {
        return QuitOutcome::none_running;
    }
    if (!server_is_this_user(socket)) {
        return QuitOutcome::not_quit;
    }
    const QByteArray reply = exchange(socket, QUIT_REQUEST, deadline);
    if (!reply.startsWith(QUITTING_REPLY)) {
        return QuitOutcome::not_quit;
    }
    const QByteArray digits = reply.mid(QUITTING_REPLY.size()).trimmed();
    qint64 pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc{} || end != digits.data() + digits.size() || pid <= 0) {
        return QuitOutcome::not_quit;
    }
    socket.disconnectFromServer();
    return wait_until_agent_gone(socket_path, pid, deadline) ? QuitOutcome::quit
                                                             : QuitOutcome::not_quit;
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
            } else if (line == QUIT_REQUEST) {
                const QByteArray reply = QUITTING_REPLY.toByteArray() +
                                         QByteArray::number(QCoreApplication::applicationPid()) +
                                         '\n';
                socket->write(reply);
                emit quit_requested();
            }
            socket->disconnectFromServer();
        });
    }
}

}  // namespace quorvel
