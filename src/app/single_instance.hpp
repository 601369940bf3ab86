#pragma once

#include <QObject>
#include <QString>

#include <filesystem>

class QLocalServer;

namespace quorvel {

// Where the running agent of this user and configuration listens for a later start: a socket
// named after the configuration file, in the user's runtime folder ($XDG_RUNTIME_DIR) when that
// folder is the user's alone, otherwise in <temp>/quorvel-<uid>, made the user's alone. Empty
// when no such private folder can be had. Another user can neither reach the socket nor put one
// in its place.
QString instance_socket_path(const std::filesystem::path& config_file);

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

private:
    bool ask_running(Claim& result);
    bool listen();
    void serve_next();

    QString path_;
    int answer_timeout_ms_;
    QLocalServer* server_ = nullptr;
};

}  // namespace quorvel
