#include "pkcs11/module_trust.hpp"

#include "core/files.hpp"
#include "core/messages.hpp"

#include <deque>
#include <system_error>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvel::pkcs11 {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t GROUP_WRITE = 0020;
constexpr std::uint32_t OTHERS_WRITE = 0002;
constexpr std::uint32_t STICKY = 01000;
// As many links as the kernel itself follows before it gives up (ELOOP).
constexpr int MAX_LINKS = 40;

class Walk {
public:
    Walk(const fs::path& module, const TrustLookup& lookup) : module_(module), lookup_(lookup) {}

    ModuleTrust run() {
        fs::path start = module_;
        if (start.is_relative()) {
            start = lookup_.current_dir / start;
        }
        const fs::path below_root = start.relative_path();
        std::deque<fs::path> pending(below_root.begin(), below_root.end());
        // "/" here, "C:\" (the drive named in the path) on Windows.
        fs::path here = start.root_path();
        if (auto refusal = check_root(here)) {
            return *refusal;
        }
        int links = 0;
        while (!pending.empty()) {
            const fs::path name = pending.front();
            pending.pop_front();
            if (name.empty() || name == ".") {
                continue;
            }
            if (name == "..") {
                here = here.parent_path();  // a folder already checked on the way down
                continue;
            }
            const fs::path next = here / name;
            const auto status = lookup_.status(next);
            if (!status) {
                return missing();
            }
            if (status->kind == PathStatus::Kind::symlink) {
                // The link's folder was checked when the walk entered it; the link itself can be
                // replaced only by its owner there.
                if (!trusted_owner(status->uid)) {
                    return refused(messages::link_foreign_owner(files::utf8(next), status->uid));
                }
                if (++links > MAX_LINKS) {
                    return refused(std::string(messages::too_many_links));
                }
                const auto target = lookup_.read_link(next);
                if (!target) {
                    return missing();
                }
                const fs::path target_names = target->relative_path();
                std::deque<fs::path> rest(target_names.begin(), target_names.end());
                rest.insert(rest.end(), pending.begin(), pending.end());
                pending = std::move(rest);
                if (target->is_absolute()) {
                    here = target->root_path();
                    if (auto refusal = check_root(here)) {
                        return *refusal;
                    }
                }
                continue;
            }
            if (!pending.empty()) {
                if (status->kind != PathStatus::Kind::directory) {
                    return missing();  // a file named as a folder (ENOTDIR)
                }
                if (auto refusal = check_folder(next, *status)) {
                    return *refusal;
                }
                here = next;
                continue;
            }
            if (status->kind != PathStatus::Kind::regular) {
                return refused(messages::not_a_file(files::utf8(next)));
            }
            if (!trusted_owner(status->uid)) {
                return refused(messages::file_foreign_owner(files::utf8(next), status->uid));
            }
            if ((status->mode & (GROUP_WRITE | OTHERS_WRITE)) != 0) {
                return refused(messages::file_writable_by_others(files::utf8(next)));
            }
            return ModuleTrust{ModuleTrust::Verdict::trusted, next, {}};
        }
        return refused(messages::not_a_file(files::utf8(here)));
    }

private:
    // The root a walk starts from, or restarts from at an absolute link (another drive on
    // Windows).
    std::optional<ModuleTrust> check_root(const fs::path& root) {
        const auto status = lookup_.status(root);
        if (!status) {
            return missing();
        }
        return check_folder(root, *status);
    }

    bool trusted_owner(std::uint32_t uid) const { return uid == 0 || uid == lookup_.self_uid; }

    std::optional<ModuleTrust> check_folder(const fs::path& folder, const PathStatus& status) {
        if (!trusted_owner(status.uid)) {
            return refused(messages::folder_foreign_owner(files::utf8(folder), status.uid));
        }
        const bool open_to_others = (status.mode & (GROUP_WRITE | OTHERS_WRITE)) != 0;
        const bool sticky_root = status.uid == 0 && (status.mode & STICKY) != 0;
        if (open_to_others && !sticky_root) {
            return refused(messages::folder_writable_by_others(files::utf8(folder)));
        }
        return std::nullopt;
    }

    ModuleTrust missing() const { return ModuleTrust{ModuleTrust::Verdict::missing, {}, {}}; }

    ModuleTrust refused(const std::string& reason) const {
        return ModuleTrust{ModuleTrust::Verdict::refused,
                           {},
                           messages::driver_refused(files::utf8(module_), reason)};
    }

    fs::path module_;
    const TrustLookup& lookup_;
};

}  // namespace

TrustLookup TrustLookup::system() {
    TrustLookup lookup;
#if defined(_WIN32)
    // Windows keeps no owner and mode bits of this kind; its answer would be in the file's and
    // the folders' security descriptors (owner SYSTEM, Administrators, TrustedInstaller or the
    // user; no write access for anyone else), which this check does not read yet. So on Windows
    // the walk proves only that the path names an existing regular file, links resolved, and the
    // loader takes that full path (never a search through the DLL folders). Drivers are installed
    // by their makers under %SystemRoot%\System32 or Program Files, which only administrators can
    // change; a driver elsewhere is trusted as the user who chose it.
    lookup.status = [](const fs::path& path) -> std::optional<PathStatus> {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        if (error || !fs::exists(status)) {
            return std::nullopt;
        }
        PathStatus out;
        out.kind = fs::is_regular_file(status) ? PathStatus::Kind::regular
                   : fs::is_directory(status)  ? PathStatus::Kind::directory
                   : fs::is_symlink(status)    ? PathStatus::Kind::symlink
                                               : PathStatus::Kind::other;
        return out;
    };
    lookup.self_uid = 0;
#else
    lookup.status = [](const fs::path& path) -> std::optional<PathStatus> {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            return std::nullopt;
        }
        PathStatus out;
        out.kind = S_ISREG(st.st_mode)   ? PathStatus::Kind::regular
                   : S_ISDIR(st.st_mode) ? PathStatus::Kind::directory
                   : S_ISLNK(st.st_mode) ? PathStatus::Kind::symlink
                                         : PathStatus::Kind::other;
        out.uid = static_cast<std::uint32_t>(st.st_uid);
        out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
        return out;
    };
    lookup.self_uid = static_cast<std::uint32_t>(::geteuid());
#endif
    lookup.read_link = [](const fs::path& path) -> std::optional<fs::path> {
        std::error_code error;
        fs::path target = fs::read_symlink(path, error);
        if (error) {
            return std::nullopt;
        }
        return target;
    };
    std::error_code error;
    lookup.current_dir = fs::current_path(error);
    return lookup;
}

ModuleTrust check_module_trust(const fs::path& module, const TrustLookup& lookup) {
    if (module.empty()) {
        return ModuleTrust{};
    }
    return Walk(module, lookup).run();
}

}  // namespace quorvel::pkcs11
