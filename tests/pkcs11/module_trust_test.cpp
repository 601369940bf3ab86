// The check made before a driver module is loaded: a world of folders, files and links made
// under a temporary folder that stands for "/", with owners given by the test, and the real system
// for the modules the tests and SoftHSM load.

#include "pkcs11/module_trust.hpp"
#include "pkcs11/pkcs11_module.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace quorvel::pkcs11 {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t USER = 1000;
constexpr std::uint32_t ROOT = 0;
constexpr std::uint32_t OTHER = 2000;

// Paths as the check sees them ("/usr/lib/x.so") live under a temporary folder; kinds, modes and
// link targets are real, owners come from `owners` (root when not named).
class World {
public:
    void folder(const std::string& path, fs::perms mode, std::uint32_t owner = ROOT) {
        fs::create_directories(real(path));
        fs::permissions(real(path), mode);
        owners_[path] = owner;
    }
    void file(const std::string& path, fs::perms mode, std::uint32_t owner = ROOT) {
        std::ofstream(real(path)) << "module";
        fs::permissions(real(path), mode);
        owners_[path] = owner;
    }
    void link(const std::string& path, const std::string& target, std::uint32_t owner = ROOT) {
        fs::create_symlink(target, real(path));
        owners_[path] = owner;
    }

    TrustLookup lookup() const {
        TrustLookup lookup;
        lookup.self_uid = USER;
        lookup.current_dir = "/home/ana";
        lookup.status = [this](const fs::path& path) -> std::optional<PathStatus> {
            struct stat st {};
            if (::lstat(real(path.string()).c_str(), &st) != 0) {
                return std::nullopt;
            }
            PathStatus status;
            status.kind = S_ISREG(st.st_mode)   ? PathStatus::Kind::regular
                          : S_ISDIR(st.st_mode) ? PathStatus::Kind::directory
                          : S_ISLNK(st.st_mode) ? PathStatus::Kind::symlink
                                                : PathStatus::Kind::other;
            status.mode = st.st_mode & 07777;
            auto owner = owners_.find(path.string());
            status.uid = owner == owners_.end() ? ROOT : owner->second;
            return status;
        };
        lookup.read_link = [this](const fs::path& path) -> std::optional<fs::path> {
            std::error_code error;
            fs::path target = fs::read_symlink(real(path.string()), error);
            return error ? std::nullopt : std::optional(target);
        };
        return lookup;
    }

private:
    fs::path real(const std::string& path) const {
        return path == "/" ? dir_.path() : dir_.path() / fs::path(path).relative_path();
    }

    test::TempDir dir_;
    std::map<std::string, std::uint32_t> owners_;
};

constexpr fs::perms rwxr_xr_x = fs::perms(0755);
constexpr fs::perms rw_r__r__ = fs::perms(0644);

// A machine with a user's home, system library folders, /tmp and a few open folders.
void build(World& world) {
    world.folder("/", fs::perms(0755));
    world.folder("/usr/lib/x86_64/softhsm", rwxr_xr_x);
    world.folder("/usr/lib/softhsm", rwxr_xr_x);
    world.folder("/usr", rwxr_xr_x);
    world.folder("/usr/lib", rwxr_xr_x);
    world.folder("/usr/lib/x86_64", rwxr_xr_x);
    world.file("/usr/lib/x86_64/softhsm/libsofthsm2.so", rw_r__r__);
    world.link("/usr/lib/softhsm/libsofthsm2.so", "../x86_64/softhsm/libsofthsm2.so");
    world.file("/usr/lib/root.so", rw_r__r__);
    world.file("/usr/lib/other.so", rw_r__r__, OTHER);
    world.file("/usr/lib/group-writable.so", fs::perms(0664));
    world.link("/usr/lib/into-open.so", "/srv/open/token.so");
    world.link("/usr/lib/loop-a.so", "loop-b.so");
    world.link("/usr/lib/loop-b.so", "loop-a.so");
    world.folder("/home/ana/drivers", rwxr_xr_x, USER);
    world.folder("/home", rwxr_xr_x);
    world.folder("/home/ana", fs::perms(0700), USER);
    world.file("/home/ana/drivers/token.so", rw_r__r__, USER);
    world.file("/home/ana/drivers/world-writable.so", fs::perms(0646), USER);
    world.folder("/home/bruno", rwxr_xr_x, OTHER);
    world.file("/home/bruno/token.so", rw_r__r__, USER);
    world.folder("/tmp", fs::perms(01777));
    world.file("/tmp/token.so", rw_r__r__, USER);
    world.link("/tmp/from-other.so", "/usr/lib/root.so", OTHER);
    world.folder("/srv/open", fs::perms(0777));
    world.file("/srv/open/token.so", rw_r__r__, USER);
    world.link("/srv/open/to-root.so", "/usr/lib/root.so");
    world.folder("/srv/drop", fs::perms(01777), USER);
    world.file("/srv/drop/token.so", rw_r__r__, USER);
    world.folder("/opt/group", fs::perms(0755));
    world.folder("/opt", fs::perms(0775));
    world.file("/opt/group/token.so", rw_r__r__);
}

TEST(ModuleTrust, OnlyFilesNobodyElseCanChangeAreTrusted) {
    World world;
    build(world);
    using Verdict = ModuleTrust::Verdict;
    struct Case {
        const char* name;
        std::string module;
        Verdict verdict;
        std::string real_path_or_reason;  // trusted: the file loaded; refused: the reason
    };
    const Case cases[] = {
        {"owned by the user, in the user's folders", "/home/ana/drivers/token.so", Verdict::trusted,
         "/home/ana/drivers/token.so"},
        {"relative to the current folder", "drivers/./token.so", Verdict::trusted,
         "/home/ana/drivers/token.so"},
        {"owned by root", "/usr/lib/root.so", Verdict::trusted, "/usr/lib/root.so"},
        {"relative link, as SoftHSM installs itself", "/usr/lib/softhsm/libsofthsm2.so",
         Verdict::trusted, "/usr/lib/x86_64/softhsm/libsofthsm2.so"},
        {"in a root folder with the sticky bit", "/tmp/token.so", Verdict::trusted,
         "/tmp/token.so"},
        {"owned by another user", "/usr/lib/other.so", Verdict::refused,
         "o arquivo /usr/lib/other.so pertence a outro usuário (uid 2000)"},
        {"writable by the group", "/usr/lib/group-writable.so", Verdict::refused,
         "o arquivo /usr/lib/group-writable.so pode ser alterado por outros usuários"},
        {"writable by everyone", "/home/ana/drivers/world-writable.so", Verdict::refused,
         "o arquivo /home/ana/drivers/world-writable.so pode ser alterado por outros usuários"},
        {"in a folder everyone can write", "/srv/open/token.so", Verdict::refused,
         "a pasta /srv/open pode ser alterada por outros usuários"},
        {"below a folder the group can write", "/opt/group/token.so", Verdict::refused,
         "a pasta /opt pode ser alterada por outros usuários"},
        {"in another user's folder", "/home/bruno/token.so", Verdict::refused,
         "a pasta /home/bruno pertence a outro usuário (uid 2000)"},
        {"sticky folder not owned by root", "/srv/drop/token.so", Verdict::refused,
         "a pasta /srv/drop pode ser alterada por outros usuários"},
        {"link into a folder everyone can write", "/usr/lib/into-open.so", Verdict::refused,
         "a pasta /srv/open pode ser alterada por outros usuários"},
        {"link kept in a folder everyone can write", "/srv/open/to-root.so", Verdict::refused,
         "a pasta /srv/open pode ser alterada por outros usuários"},
        {"another user's link in /tmp", "/tmp/from-other.so", Verdict::refused,
         "o link simbólico /tmp/from-other.so pertence a outro usuário (uid 2000)"},
        {"links in a loop", "/usr/lib/loop-a.so", Verdict::refused,
         "há links simbólicos demais no caminho"},
        {"a folder", "/usr/lib", Verdict::refused, "/usr/lib não é um arquivo"},
        {"missing file", "/usr/lib/absent.so", Verdict::missing, ""},
        {"a file named as a folder", "/usr/lib/root.so/x.so", Verdict::missing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ModuleTrust trust = check_module_trust(c.module, world.lookup());
        EXPECT_EQ(trust.verdict, c.verdict);
        if (c.verdict == Verdict::trusted) {
            EXPECT_EQ(trust.real_path, c.real_path_or_reason);
            EXPECT_EQ(trust.message, "");
        } else if (c.verdict == Verdict::refused) {
            EXPECT_EQ(trust.message, "O driver PKCS#11 " + c.module +
                                         " foi recusado: " + c.real_path_or_reason + ".");
        }
    }
}

TEST(ModuleTrust, ModulesOfThisMachineLoadAndAnOpenFolderIsRefusedBeforeLoading) {
    // What the tests and the token benchmark load: SoftHSM through its link, the fake module
    // in the build tree.
    for (const std::string& module :
         {std::string("/usr/lib/softhsm/libsofthsm2.so"), std::string(QUORVEL_FAKE_PKCS11_PATH)}) {
        SCOPED_TRACE(module);
        const ModuleTrust trust = check_module_trust(module);
        EXPECT_EQ(trust.verdict, ModuleTrust::Verdict::trusted) << trust.message;
        EXPECT_EQ(trust.real_path, fs::canonical(module));
    }

    test::TempDir dir;
    const fs::path open = dir / "aberta";
    fs::create_directories(open);
    fs::permissions(open, fs::perms(0777));
    const fs::path copy = open / "libtoken.so";
    fs::copy_file(QUORVEL_FAKE_PKCS11_PATH, copy);
    try {
        Module module(copy.string());
        ADD_FAILURE() << "a module in a folder everyone can write was loaded";
    } catch (const ModuleRefusedError& error) {
        EXPECT_EQ(std::string(error.what()), "O driver PKCS#11 " + copy.string() +
                                                 " foi recusado: a pasta " + open.string() +
                                                 " pode ser alterada por outros usuários.");
    }
    EXPECT_EQ(loaded_module_count(), 0u);
}

}  // namespace
}  // namespace quorvel::pkcs11
