// Windows: previews go into the user's own temporary folder, which lies in the profile and which
// other users cannot enter. Each preview folder holds a lock file opened without sharing and
// deleted on close: while the agent that made the folder runs, nobody can open it, and when that
// agent dies Windows closes the handle and the file goes, so another run's clean-up can tell.

#include "gui/preview_folder.hpp"

#include <QDir>
#include <QString>

#include <windows.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace quorvel {
namespace {

constexpr int MAKE_ATTEMPTS = 5;
constexpr const wchar_t* LOCK_NAME = L".lock";

std::wstring wide(const std::string& utf8) {
    return QString::fromStdString(utf8).toStdWString();
}

// Creates (or opens) the folder's lock file for this process alone; INVALID_HANDLE_VALUE when
// another process holds it.
HANDLE lock_folder(const std::string& path) {
    const std::wstring lock = wide(path) + L"\\" + LOCK_NAME;
    return ::CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

void remove_tree(const std::string& path) {
    QDir(QString::fromStdString(path)).removeRecursively();
}

std::string random_suffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string suffix;
    for (int i = 0; i < 12; ++i) {
        suffix += letters[random() % (sizeof letters - 1)];
    }
    return suffix;
}

}  // namespace

std::string preview_base_folder() {
    return QDir::tempPath().toStdString();
}

std::vector<std::string> preview_base_folders() {
    return {preview_base_folder()};
}

int remove_stale_previews(const std::vector<std::string>& bases) {
    const std::wstring prefix = wide(PreviewFolder::PREFIX);
    int removed = 0;
    for (const std::string& base : bases) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(wide(base), ec)) {
            const std::wstring name = entry.path().filename().wstring();
            // Only real folders: a link (junction) is never followed into.
            if (name.rfind(prefix, 0) != 0 || entry.is_symlink(ec) || !entry.is_directory(ec)) {
                continue;
            }
            const std::string path = QString::fromStdWString(entry.path().wstring()).toStdString();
            const HANDLE lock = lock_folder(path);
            if (lock == INVALID_HANDLE_VALUE) {
                continue;  // held by a running agent
            }
            // Removed while the lock is held; the lock file itself goes when it is closed.
            remove_tree(path);
            ::CloseHandle(lock);
            std::filesystem::remove(entry.path(), ec);
            ++removed;
        }
    }
    return removed;
}

PreviewFolder::PreviewFolder(const std::string& base) {
    for (int attempt = 0; attempt < MAKE_ATTEMPTS && lock_ < 0; ++attempt) {
        const std::string name = base + "/" + PREFIX + random_suffix();
        // Fails when the name is taken: a folder is never shared with whoever made it first.
        if (!::CreateDirectoryW(wide(name).c_str(), nullptr)) {
            continue;
        }
        const HANDLE lock = lock_folder(name);
        if (lock == INVALID_HANDLE_VALUE) {
            continue;
        }
        lock_ = reinterpret_cast<std::intptr_t>(lock);
        path_ = name;
    }
}

PreviewFolder::~PreviewFolder() {
    if (lock_ >= 0) {
        // Closed first: the lock file is deleted on close, and the folder can then go whole.
        ::CloseHandle(reinterpret_cast<HANDLE>(lock_));
    }
    if (!path_.empty()) {
        remove_tree(path_);
    }
}

}  // namespace quorvel
