// Windows: the socket is a named pipe. Pipe names are one namespace for every user of the
// machine, so the name carries this user's SID, the pipe admits only this user
// (QLocalServer::UserAccessOption), and a later start believes only a pipe whose server process
// runs as this user.

#include "app/single_instance.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QLocalSocket>

#include <windows.h>

#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvel {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle) {
            ::CloseHandle(handle);
        }
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The user a process's token runs as, as the token's TOKEN_USER block; empty on failure.
std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) {
        return {};
    }
    const UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return {};
    }
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    return buffer;
}

PSID sid_of(std::vector<unsigned char>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

}  // namespace

QString instance_socket_path(const std::filesystem::path& config_file) {
    std::vector<unsigned char> user = token_user(::GetCurrentProcess());
    LPWSTR sid_text = nullptr;
    if (user.empty() || !::ConvertSidToStringSidW(sid_of(user), &sid_text)) {
        return {};
    }
    const QString sid = QString::fromWCharArray(sid_text);
    ::LocalFree(sid_text);
    // The same user may run agents with separate configurations; each is its own agent.
    const QByteArray key =
        QCryptographicHash::hash(
            sid.toUtf8() + '\n' +
                QString::fromStdWString(config_file.lexically_normal().wstring()).toUtf8(),
            QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return QStringLiteral("quorvel-") + QString::fromLatin1(key);
}

bool server_is_this_user(QLocalSocket& socket) {
    const auto pipe = reinterpret_cast<HANDLE>(socket.socketDescriptor());
    ULONG server_pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &server_pid)) {
        return false;
    }
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid));
    if (!process) {
        return false;
    }
    std::vector<unsigned char> theirs = token_user(process.get());
    std::vector<unsigned char> ours = token_user(::GetCurrentProcess());
    return !theirs.empty() && !ours.empty() && ::EqualSid(sid_of(theirs), sid_of(ours));
}

bool wait_until_agent_gone(const QString& /*socket_path*/, qint64 pid,
                           const QDeadlineTimer& deadline) {
    const UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process) {
        // Already gone (or never a process of ours to wait for).
        return ::GetLastError() == ERROR_INVALID_PARAMETER;
    }
    const qint64 remaining = deadline.remainingTime();
    return ::WaitForSingleObject(process.get(),
                                 remaining < 0 ? INFINITE : static_cast<DWORD>(remaining)) ==
           WAIT_OBJECT_0;
}

}  // namespace quorvel
