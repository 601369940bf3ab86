#pragma once

// Whether a PKCS#11 driver module may be loaded. A module runs inside this process, with the
// user's PIN and key in reach, so it is loaded only from a file that nobody but root and this user
// can change or replace: the file and every folder on its way, symbolic links followed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::pkcs11 {

// What the check reads of one path, without following it when it is a symbolic link.
struct PathStatus {
    enum class Kind { regular, directory, symlink, other };
    Kind kind = Kind::other;
    std::uint32_t uid = 0;
    std::uint32_t mode = 0;  // permission bits, the sticky bit (01000) included
};

// The file-system questions the check asks; system() asks the real one, tests give their own.
struct TrustLookup {
    // lstat: nullopt when the path does not exist or cannot be examined.
    std::function<std::optional<PathStatus>(const std::filesystem::path&)> status;
    // The target of a symbolic link as written in it.
    std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> read_link;
    // The account this process runs as (its files are trusted, as root's are).
    std::uint32_t self_uid = 0;
    // Where a relative module path starts.
    std::filesystem::path current_dir;

    static TrustLookup system();
};

struct ModuleTrust {
    enum class Verdict { trusted, missing, refused };
    Verdict verdict = Verdict::missing;
    // trusted: the file to load, every link resolved.
    std::filesystem::path real_path;
    // refused: why, in Portuguese, naming the module as given.
    std::string message;
};

// Walks the module's path from "/" and follows every symbolic link on it. Each folder passed
// (those holding the links too) and the file must belong to root or to this user and must not
// be writable by group or others; a root-owned folder with the sticky bit (such as /tmp) is safe
// however open it is, since nobody can then replace another's entry, but a link in it must
// belong to root or to this user. Anything else refuses the module.
ModuleTrust check_module_trust(const std::filesystem::path& module,
                               const TrustLookup& lookup = TrustLookup::system());

}  // namespace quorvel::pkcs11
