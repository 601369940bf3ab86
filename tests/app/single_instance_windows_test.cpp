// The single-instance rule on Windows, where the socket is a named pipe of the user.

#include "app/single_instance.hpp"

#include "gui_test_support.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <QLocalSocket>

#include <chrono>
#include <filesystem>
#include <future>

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Claim = SingleInstance::Claim;

template <typename T>
T from_another_thread(std::future<T> later) {
    EXPECT_TRUE(wait_until([&] { return later.wait_for(0ms) == std::future_status::ready; }, 20s));
    return later.get();
}

TEST(SingleInstanceWindowsTest, ThePipeIsNamedAfterTheUserAndTheConfiguration) {
    const TempDir dir;
    const QString name = instance_socket_path(dir / "config.toml");
    ASSERT_FALSE(name.isEmpty());
    EXPECT_TRUE(name.startsWith(QStringLiteral("quorvel-"))) << name.toStdString();
    EXPECT_EQ(name.size(), 8 + 16) << name.toStdString();
    EXPECT_EQ(instance_socket_path(dir / "config.toml"), name);
    EXPECT_NE(instance_socket_path(dir / "outra.toml"), name);
}

TEST(SingleInstanceWindowsTest, ALaterStartHasTheRunningOneShowItsWindowAndHearsNothingElse) {
    const TempDir dir;
    const QString path = instance_socket_path(dir / "config.toml");
    SingleInstance first(path, 500);
    int shown = 0;
    int quits = 0;
    QObject::connect(&first, &SingleInstance::show_requested, [&] { ++shown; });
    QObject::connect(&first, &SingleInstance::quit_requested, [&] { ++quits; });
    ASSERT_EQ(first.claim(), Claim::Listening);

    EXPECT_EQ(from_another_thread(
                  std::async(std::launch::async, [&] { return SingleInstance(path).claim(); })),
              Claim::Handed);
    EXPECT_EQ(shown, 1);

    for (const QByteArray& request : {QByteArray("SHOW\n"), QByteArray("quit please\n")}) {
        SCOPED_TRACE(request.toStdString());
        QLocalSocket socket;
        socket.connectToServer(path);
        ASSERT_TRUE(socket.waitForConnected(1000));
        socket.write(request);
        socket.flush();
        QByteArray reply;
        EXPECT_TRUE(wait_until(
            [&] {
                reply += socket.readAll();
                return socket.state() == QLocalSocket::UnconnectedState;
            },
            8s));
        EXPECT_TRUE(reply.isEmpty()) << reply.toStdString();
    }
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(quits, 0);
}

TEST(SingleInstanceWindowsTest, AQuitIsAskedAndItsEndWaitedFor) {
    const TempDir dir;
    const QString path = instance_socket_path(dir / "config.toml");
    EXPECT_EQ(ask_running_agent_to_quit(path, 500), QuitOutcome::none_running);

    SingleInstance running(path);
    ASSERT_EQ(running.claim(), Claim::Listening);
    int asked = 0;
    QObject::connect(&running, &SingleInstance::quit_requested, [&] { ++asked; });
    // The process that answered is this one, which goes on running: the wait runs out.
    const QuitOutcome outcome = from_another_thread(
        std::async(std::launch::async, [&] { return ask_running_agent_to_quit(path, 800); }));
    EXPECT_EQ(outcome, QuitOutcome::not_quit);
    EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace quorvel::test
