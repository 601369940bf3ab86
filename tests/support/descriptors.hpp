#pragma once

// What a program started by this process inherits from it (Linux): this process's open
// descriptors, each with the object it refers to, and the objects a child started now finds open.

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

// The object behind a descriptor: its device and inode, as stat() on /proc/<pid>/fd/<n> gives.
using OpenObject = std::pair<dev_t, ino_t>;

struct OpenDescriptor {
    int fd = -1;
    std::string target;  // what /proc/self/fd/<fd> links to: "socket:[123]", "/dev/null", ...
    OpenObject object{};
};

// The descriptors this process has open now.
std::vector<OpenDescriptor> open_descriptors();

// Those open now that were not open in `before` (compared by the object they refer to). Anonymous
// inodes (eventfd, timerfd, epoll) are left out: they all share one inode, so they cannot be told
// apart from the ones open before.
std::vector<OpenDescriptor> opened_since(const std::vector<OpenDescriptor>& before);

// The objects that a program started now (/bin/sh, as a viewer or browser would be) finds open.
std::set<OpenObject> inherited_by_a_child();

}  // namespace quorvel::test
