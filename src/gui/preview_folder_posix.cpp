#include "gui/preview_folder.hpp"

#include <QDir>
#include <QString>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quorvel {
namespace {

constexpr int MAKE_ATTEMPTS = 5;

// Opens a folder and takes its lock without waiting; -1 when either fails. The lock is on the
// folder itself, so there is no lock file for a crash to leave behind, and the kernel releases
// it when its holder dies. Not inherited by the viewer the desktop starts.
int lock_folder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool is_private_folder_of_user(const char* path) {
    struct stat info {};
    return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 0777) == 0700;
}

void remove_tree(const std::string& path) {
    // removeRecursively removes symbolic links without following them.
    QDir(QString::fromStdString(path)).removeRecursively();
}

}  // namespace

std::string preview_base_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && is_private_folder_of_user(runtime)) {
        return runtime;
    }
    return QDir::tempPath().toStdString();
}

std::vector<std::string> preview_base_folders() {
    std::vector<std::string> bases{preview_base_folder()};
    const std::string temp = QDir::tempPath().toStdString();
    if (bases.front() != temp) {
        bases.push_back(temp);
    }
    return bases;
}

int remove_stale_previews(const std::vector<std::string>& bases) {
    const std::string prefix = PreviewFolder::PREFIX;
    int removed = 0;
    for (const std::string& base : bases) {
        DIR* dir = ::opendir(base.c_str());
        if (dir == nullptr) {
            continue;
        }
        std::vector<std::string> candidates;
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
                candidates.push_back(base + "/" + entry->d_name);
            }
        }
        ::closedir(dir);
        for (const std::string& path : candidates) {
            // Only real folders of this user; a shared temporary folder holds other users' too.
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
                info.st_uid != ::geteuid()) {
                continue;
            }
            const int fd = lock_folder(path);
            if (fd < 0) {
                continue;  // held by a running agent
            }
            // Removed while the lock is held: an owner that locked it just now sees it gone.
            remove_tree(path);
            ::close(fd);
            ++removed;
        }
    }
    return removed;
}

PreviewFolder::PreviewFolder(const std::string& base) {
    for (int attempt = 0; attempt < MAKE_ATTEMPTS && lock_ < 0; ++attempt) {
        std::string name = base + "/" + PREFIX + "XXXXXX";
        // mkdtemp makes the folder readable by its owner only (0700).
        if (::mkdtemp(name.data()) == nullptr) {
            return;
        }
        const int fd = lock_folder(name);
        struct stat info {};
        // Another run's clean-up may have taken the fresh folder before it was locked: then it
        // is gone (no links left) or still locked by that clean-up; try another name.
        if (fd >= 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
            lock_ = fd;
            path_ = name;
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
}

PreviewFolder::~PreviewFolder() {
    if (!path_.empty()) {
        remove_tree(path_);
    }
    if (lock_ >= 0) {
        ::close(static_cast<int>(lock_));
    }
}

}  // namespace quorvel
