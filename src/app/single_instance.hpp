#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <filesystem>

class QLocalServer;
class QLocalSocket;

namespace quorvel {

// Where the running agent of this user and configuration listens for a later start: a socket
// named after the configuration file, in the user's runtime folder ($XDG_RUNTIME_DIR) when that
// folder is the user's alone, otherwise in <temp>/quorvel-<uid>, made the user's alone. Empty
// when no such private folder can be had. Another user can neither reach the socket nor put one
// in its place. On Windows, a named pipe named after the user's SID and the configuration file.
QString instance_socket_path(const std::filesystem::path& config_file);

// Whether the process listening at the other end of a connected socket runs as this user.
bool server_is_this_user(QLocalSocket& socket);

// Waits until the agent that answered a quit request (process `pid`, listening at
// `socket_path`) is through; false when it still is not at `deadline`.
bool wait_until_agent_gone(const QString& socket_path, qint64 pid, const QDeadlineTimer& deadline);

// What asking the running agent to quit came to.
enum class QuitOutcome {
    none_running,  // nothing of this user listens
    quit,          // it quit, and its process has ended (Windows) or stopped listening
    not_quit       // it did not answer, refused, or was still there when the time ran out
};

// Asks the running agent of this user behind `socket_path` to quit, as the installer does
// before replacing its files, and waits up to `timeout_ms` for it to be through.
QuitOutcome ask_running_agent_to_quit(const QString& socket_path, int timeout_ms);

// One agent per user session: the first start listens on the socket; a later start asks it to
// show its window and ends, before it touches the HTTP port.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        Listening,   // this is the running agent now; show_requested is emitted on each request
        Handed,      // another agent runs, and has been asked to show its window
        Unanswered,  // another agent holds the socket but did not answer in time
        Unavailable  // no private socket could be set up; the agent runs without the rule
    };

    // A running agent answers a later start within answer_timeout_ms (a modal dialog runs its
    // own event loop, so only a hung agent does not).
    explicit SingleInstance(QString socket_path, int answer_timeout_ms = 5000,
                            QObject* parent = nullptr);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Claim claim();
    const QString& socket_path() const { return path_; }

signals:
    // A later start asked for the window; emitted on the thread that called claim().
    void show_requested();
    // A later start (the installer's "--quit") asked the agent to quit; the reply is sent first.
    void quit_requested();

private:
    bool ask_running(Claim& result);
    bool listen();
    void serve_next();

    QString path_;
    int answer_timeout_ms_;
    QLocalServer* server_ = nullptr;
};

}  // namespace quorvel
