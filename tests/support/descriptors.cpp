#include "support/descriptors.hpp"

#include "support/shell.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace quorvel::test {

std::vector<OpenDescriptor> open_descriptors() {
    std::vector<int> numbers;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) {
        throw std::runtime_error("/proc/self/fd cannot be read");
    }
    const int listing = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && fd != listing) {
            numbers.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(dir);
    std::vector<OpenDescriptor> open;
    for (const int fd : numbers) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        char target[512];
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        struct stat info {};
        if (length < 0 || ::stat(link.c_str(), &info) != 0) {
            continue;  // closed meanwhile
        }
        open.push_back({fd,
                        std::string(target, static_cast<std::size_t>(length)),
                        {info.st_dev, info.st_ino}});
    }
    return open;
}

std::vector<OpenDescriptor> opened_since(const std::vector<OpenDescriptor>& before) {
    std::vector<OpenDescriptor> opened;
    for (const OpenDescriptor& now : open_descriptors()) {
        const bool known = std::any_of(before.begin(), before.end(),
                                       [&](const auto& old) { return old.object == now.object; });
        if (!known && now.target.rfind("anon_inode:", 0) != 0) {
            opened.push_back(now);
        }
    }
    return opened;
}

std::set<OpenObject> inherited_by_a_child() {
    // The shell expands the names of its own descriptors, then stat (in the same process, by exec)
    // reads them: what it prints is what the child was given.
    const CommandOutput child = run_shell("exec stat -L -c '%d %i' /proc/self/fd/*");
    std::set<OpenObject> objects;
    std::istringstream lines(child.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        unsigned long long device = 0;
        unsigned long long inode = 0;
        if (fields >> device >> inode) {
            objects.insert({static_cast<dev_t>(device), static_cast<ino_t>(inode)});
        }
    }
    if (objects.empty()) {
        throw std::runtime_error("the child listed no descriptor: " + child.output);
    }
    return objects;
}

}  // namespace quorvel::test
