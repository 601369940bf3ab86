#include "app/single_instance.hpp"

#include "gui_test_support.hpp"
#include "support/descriptors.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Claim = SingleInstance::Claim;

// Sets an environment variable (or unsets it with nullopt) for the test's duration.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            previous_ = old;
        }
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// A bound Unix socket that does what the test says with connections: nothing at all (it is
// closed at once, leaving its file behind, as a killed agent does), or accept and stay silent.
class RawSocket {
public:
    explicit RawSocket(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
    }
    ~RawSocket() { close(); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest() {
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directory(temp);
    }

    // claim() of a later start, run on its own thread while this one serves the first agent.
    Claim claim_from_another_start(const QString& path, int answer_timeout_ms = 5000) {
        auto later = std::async(std::launch::async, [&] {
            SingleInstance instance(path, answer_timeout_ms);
            return instance.claim();
        });
        EXPECT_TRUE(
            wait_until([&] { return later.wait_for(0ms) == std::future_status::ready; }, 10s));
        return later.get();
    }

    TempDir dir;
    const fs::path runtime = dir / "run";
    const fs::path temp = dir / "tmp";
    const fs::path config = dir / "home" / ".config" / "quorvel" / "config.toml";
    ScopedEnv tmpdir{"TMPDIR", temp.string()};
};

TEST_F(SingleInstanceTest, SocketIsPlacedOnlyInAFolderNoOtherUserCanEnter) {
    const fs::path fallback = temp / ("quorvel-" + std::to_string(::getuid()));
    const fs::path open_folder = dir / "open";
    fs::create_directory(open_folder);
    fs::permissions(open_folder,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path link = dir / "link";
    fs::create_directory_symlink(runtime, link);

    struct Case {
        const char* what;
        std::optional<std::string> xdg_runtime_dir;
        fs::path folder;
    };
    const Case cases[] = {
        {"the user's runtime folder", runtime.string(), runtime},
        {"no runtime folder", std::nullopt, fallback},
        {"a relative runtime folder", "run", fallback},
        {"a runtime folder others may enter", open_folder.string(), fallback},
        {"a link to a private folder", link.string(), fallback},
        {"a runtime folder that does not exist", (dir / "missing").string(), fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg_runtime_dir);
        const fs::path path = instance_socket_path(config).toStdString();
        EXPECT_EQ(path.parent_path(), c.folder);
        EXPECT_EQ(path.filename().string().rfind("quorvel-", 0), 0u) << path;
        EXPECT_EQ(path.extension(), ".sock");
        EXPECT_EQ(mode_of(path.parent_path()) & 0777, 0700u);
        // One configuration, one socket; another configuration (another HOME), another socket.
        EXPECT_EQ(instance_socket_path(config), instance_socket_path(config));
        EXPECT_NE(instance_socket_path(config), instance_socket_path(dir / "other.toml"));
    }
}

TEST_F(SingleInstanceTest, AFallbackFolderOthersMayEnterIsRefused) {
    ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path fallback = temp / ("quorvel-" + std::to_string(::getuid()));
    fs::create_directory(fallback);
    fs::permissions(fallback, fs::perms::all, fs::perm_options::replace);
    EXPECT_TRUE(instance_socket_path(config).isEmpty());

    SingleInstance instance(instance_socket_path(config));
    EXPECT_EQ(instance.claim(), Claim::Unavailable);
    EXPECT_EQ(mode_of(fallback) & 0777, 0777u) << "the folder is left as it was found";
}

TEST_F(SingleInstanceTest, ALaterStartHasTheRunningOneShowItsWindow) {
    const QString path = QString::fromStdString((runtime / "agent.sock").string());
    SingleInstance first(path);
    int shown = 0;
    QObject::connect(&first, &SingleInstance::show_requested, [&] { ++shown; });
    ASSERT_EQ(first.claim(), Claim::Listening);
    // Read and write for the owner only.
    EXPECT_EQ(mode_of(runtime / "agent.sock") & 077, 0u);

    EXPECT_EQ(claim_from_another_start(path), Claim::Handed);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(claim_from_another_start(path), Claim::Handed);
    EXPECT_EQ(shown, 2);
}

TEST_F(SingleInstanceTest, AProgramStartedByTheAgentHoldsNoneOfTheSocketsOfThisRule) {
    const std::vector<OpenDescriptor> before = open_descriptors();
    const QString path = QString::fromStdString((runtime / "agent.sock").string());
    SingleInstance first(path, 5000);
    ASSERT_EQ(first.claim(), Claim::Listening);
    // A later start connected and not yet answered: the listening socket, the connection it
    // accepted and the later start's own end.
    QLocalSocket later;
    later.connectToServer(path);
    ASSERT_TRUE(later.waitForConnected(1000));
    std::vector<OpenDescriptor> sockets;
    EXPECT_TRUE(wait_until(
        [&] {
            sockets.clear();
            for (const OpenDescriptor& d : opened_since(before)) {
                if (d.target.rfind("socket:", 0) == 0) sockets.push_back(d);
            }
            return sockets.size() >= 3;
        },
        5s))
        << sockets.size() << " sockets";

    const std::set<OpenObject> inherited = inherited_by_a_child();
    for (const OpenDescriptor& d : opened_since(before)) {
        EXPECT_EQ(inherited.count(d.object), 0u)
            << "descriptor " << d.fd << " (" << d.target << ") is inherited";
    }
}

TEST_F(SingleInstanceTest, AnythingButTheTwoRequestsIsNotHeard) {
    const QString path = QString::fromStdString((runtime / "agent.sock").string());
    SingleInstance first(path, 500);
    int shown = 0;
    int quits = 0;
    QObject::connect(&first, &SingleInstance::show_requested, [&] { ++shown; });
    QObject::connect(&first, &SingleInstance::quit_requested, [&] { ++quits; });
    ASSERT_EQ(first.claim(), Claim::Listening);

    for (const QByteArray& request :
         {QByteArray("SHOW\n"), QByteArray("show now\n"), QByteArray(200, 'x'), QByteArray("show"),
          QByteArray("QUIT\n"), QByteArray("quit please\n"), QByteArray("quit")}) {
        SCOPED_TRACE(request.left(20).toStdString());
        QLocalSocket socket;
        socket.connectToServer(path);
        ASSERT_TRUE(socket.waitForConnected(1000));
        socket.write(request);
        socket.flush();
        QByteArray reply;
        // The agent hangs up: at once, or after its answer timeout for a request without an end.
        EXPECT_TRUE(wait_until(
            [&] {
                reply += socket.readAll();
                return socket.state() == QLocalSocket::UnconnectedState;
            },
            8s));
        EXPECT_TRUE(reply.isEmpty()) << reply.toStdString();
    }
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(quits, 0);
}

TEST_F(SingleInstanceTest, AQuitRequestEndsTheRunningAgentAndIsWaitedFor) {
    const QString path = QString::fromStdString((runtime / "agent.sock").string());
    auto first = std::make_unique<SingleInstance>(path);
    ASSERT_EQ(first->claim(), Claim::Listening);
    // The agent's shutdown takes a moment; it stops listening as its last step.
    std::atomic<bool> gone{false};
    QObject::connect(first.get(), &SingleInstance::quit_requested, [&] {
        QTimer::singleShot(400ms, [&] {
            first.reset();
            gone = true;
        });
    });
    auto later = std::async(std::launch::async, [&] {
        const QuitOutcome outcome = ask_running_agent_to_quit(path, 5000);
        return std::make_pair(outcome, gone.load());
    });
    ASSERT_TRUE(wait_until([&] { return later.wait_for(0ms) == std::future_status::ready; }, 10s));
    const auto [outcome, gone_before_return] = later.get();
    EXPECT_EQ(outcome, QuitOutcome::quit);
    EXPECT_TRUE(gone_before_return) << "the later start returned before the agent was through";
    EXPECT_FALSE(fs::exists(runtime / "agent.sock"));
    // Nothing runs any more: a second request finds no agent.
    EXPECT_EQ(ask_running_agent_to_quit(path, 1000), QuitOutcome::none_running);
}

TEST_F(SingleInstanceTest, AQuitThatDoesNotHappenIsReported) {
    const fs::path file = runtime / "agent.sock";
    const QString path = QString::fromStdString(file.string());
    {
        SCOPED_TRACE("an agent that answers but goes on running");
        SingleInstance stubborn(path);
        ASSERT_EQ(stubborn.claim(), Claim::Listening);
        int asked = 0;
        QObject::connect(&stubborn, &SingleInstance::quit_requested, [&] { ++asked; });
        auto later =
            std::async(std::launch::async, [&] { return ask_running_agent_to_quit(path, 600); });
        ASSERT_TRUE(
            wait_until([&] { return later.wait_for(0ms) == std::future_status::ready; }, 10s));
        EXPECT_EQ(later.get(), QuitOutcome::not_quit);
        EXPECT_EQ(asked, 1);
    }
    {
        SCOPED_TRACE("a socket that never answers");
        RawSocket silent(file);
        EXPECT_EQ(ask_running_agent_to_quit(path, 300), QuitOutcome::not_quit);
    }
    EXPECT_EQ(ask_running_agent_to_quit(QString(), 300), QuitOutcome::none_running);
}

TEST_F(SingleInstanceTest, ASocketLeftByAKilledAgentIsTakenOver) {
    const fs::path file = runtime / "agent.sock";
    RawSocket killed(file);
    killed.close();
    ASSERT_TRUE(fs::exists(file));

    SingleInstance next(QString::fromStdString(file.string()));
    EXPECT_EQ(next.claim(), Claim::Listening);
    int shown = 0;
    QObject::connect(&next, &SingleInstance::show_requested, [&] { ++shown; });
    EXPECT_EQ(claim_from_another_start(QString::fromStdString(file.string())), Claim::Handed);
    EXPECT_EQ(shown, 1);
}

TEST_F(SingleInstanceTest, AnAgentThatDoesNotAnswerIsReportedAndLeftAlone) {
    const fs::path file = runtime / "agent.sock";
    RawSocket silent(file);
    SingleInstance later(QString::fromStdString(file.string()), 300);
    EXPECT_EQ(later.claim(), Claim::Unanswered);
    EXPECT_TRUE(fs::exists(file)) << "a running agent's socket is never removed";
}

}  // namespace
}  // namespace quorvel::test
