// The driver registry over a temporary file-system root, a scripted environment and a temporary
// data directory.

#include "core/files.hpp"
#include "pkcs11/pkcs11_drivers.hpp"
#include "support/platform.hpp"
#include "support/test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A fake machine: a root folder, a data directory beside it and an environment.
class DriverWorld {
public:
    DriverWorld() {
        fs::create_directories(root());
        fs::create_directories(data());
        ctx.os = DriverOs::linux_os;
        ctx.fs_root = root();
        ctx.data_dir = data();
        ctx.getenv = [this](const std::string& name) -> std::optional<std::string> {
            auto found = env.find(name);
            return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
    }

    fs::path root() const { return dir_.path() / "root"; }
    fs::path data() const { return dir_.path() / "data"; }

    // Creates a file under the root at a table path such as /usr/lib/libeTPkcs11.so.
    std::string system_file(const std::string& table_path) {
        const fs::path path = root() / fs::path(table_path).relative_path();
        touch(path);
        return path.string();
    }

    // Creates an entry in data/drivers/<os>/.
    std::string bundled_file(const std::string& os_folder, const std::string& name) {
        const fs::path path = data() / "drivers" / os_folder / name;
        touch(path);
        return path.string();
    }

    std::string label_of_path(const std::vector<KnownDriver>& drivers, const std::string& path) {
        for (const KnownDriver& d : drivers) {
            if (d.path == path) return d.label;
        }
        return "<absent>";
    }

    static void touch(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "module";
    }

    DriverContext ctx;
    std::map<std::string, std::string> env;

private:
    test::TempDir dir_;
};

std::vector<std::string> labels(const std::vector<KnownDriver>& drivers) {
    std::vector<std::string> out;
    for (const KnownDriver& d : drivers) out.push_back(d.label);
    return out;
}

TEST(DriverTables, ExactContents) {
    EXPECT_EQ(ENV_VARS[0], "QUORVEL_PKCS11_DRIVER");
    EXPECT_EQ(ENV_VARS[1], "PKCS11_DRIVER");
    EXPECT_EQ(WINDOWS_DRIVERS.front().file_or_path, "eTPkcs11.dll");
    EXPECT_EQ(WINDOWS_DRIVERS.back().label, "OpenSC");
    EXPECT_EQ(MACOS_DRIVERS[2].file_or_path,
              "/Library/Frameworks/eToken.framework/Versions/Current/libeToken.dylib");
    EXPECT_EQ(MACOS_DRIVERS[6].file_or_path,
              "/Applications/NeoID Desktop.app/Contents/Java/tools/macos/libneoidp11.dylib");
    EXPECT_EQ(LINUX_DRIVERS[5].label, "OpenSC (x86_64)");
    EXPECT_EQ(LINUX_DRIVERS[5].file_or_path, "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so");
}

TEST(DriverTables, KnownDriversPerSystem) {
    DriverWorld world;
    world.ctx.fs_root.clear();
    world.ctx.data_dir = world.data() / "absent";

    world.ctx.os = DriverOs::windows;
    std::vector<KnownDriver> win = known_drivers(world.ctx);
    ASSERT_EQ(win.size(), 13U);
    EXPECT_EQ(win[0],
              (KnownDriver{"SafeNet/Aladdin eToken", "C:\\Windows\\System32\\eTPkcs11.dll"}));
    EXPECT_EQ(win[12], (KnownDriver{"OpenSC", "C:\\Windows\\System32\\opensc-pkcs11.dll"}));
    world.env["SystemRoot"] = "D:\\WINNT";
    EXPECT_EQ(known_drivers(world.ctx)[4].path, "D:\\WINNT\\System32\\WDPKCS.dll");

    world.ctx.os = DriverOs::macos;
    std::vector<KnownDriver> mac = known_drivers(world.ctx);
    ASSERT_EQ(mac.size(), 9U);
    EXPECT_EQ(mac[8], (KnownDriver{"OpenSC (local)", "/usr/local/lib/opensc-pkcs11.so"}));

    // Linux and every other system share the Linux table.
    for (DriverOs os : {DriverOs::linux_os, DriverOs::other}) {
        world.ctx.os = os;
        std::vector<KnownDriver> lin = known_drivers(world.ctx);
        ASSERT_EQ(lin.size(), 7U);
        EXPECT_EQ(lin[0], (KnownDriver{"SafeSign/GD", "/usr/lib/libaetpkss.so"}));
        EXPECT_EQ(lin[6], (KnownDriver{"OpenSC", "/usr/lib/opensc-pkcs11.so"}));
    }
}

TEST(DriverDetection, LinuxCases) {
    struct Case {
        const char* name;
        std::vector<std::string> system_files;     // table paths present under the root
        std::vector<std::string> bundled;          // names in drivers/linux
        std::vector<std::string> expected_labels;  // detect_drivers()
        std::string expected_default;              // table path, "bundled:<name>" or ""
    } cases[] = {
        {"nothing anywhere", {}, {}, {}, ""},
        {"eToken and OpenSC x86_64",
         {"/usr/lib/libeTPkcs11.so", "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"},
         {},
         {"SafeNet eToken", "OpenSC (x86_64)"},
         "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"},
        {"only eToken",
         {"/usr/lib/libeTPkcs11.so"},
         {},
         {"SafeNet eToken"},
         "/usr/lib/libeTPkcs11.so"},
        {"first of the table wins without OpenSC",
         {"/usr/lib/libIDPrimePKCS11.so", "/usr/lib/libaetpkss.so"},
         {},
         {"SafeSign/GD", "Gemalto/Thales IDPrime"},
         "/usr/lib/libaetpkss.so"},
        {"bundled OpenSC ahead of the system's",
         {"/usr/lib/opensc-pkcs11.so"},
         {"opensc-pkcs11.so"},
         {"OpenSC (embutido)", "OpenSC"},
         "bundled:opensc-pkcs11.so"},
        {"bundled names, extensions and order",
         {},
         {"mytoken.so", "TOKEN.DLL", "libx.so.2", ".hidden", "Alpha.dylib", "notes.txt",
          "libeTPkcs11.so"},
         {"Alpha (embutido)", "TOKEN (embutido)", "SafeNet eToken (embutido)",
          "mytoken (embutido)"},
         "bundled:Alpha.dylib"},
        {"OpenSC recognised in any case",
         {"/usr/lib/libeTPkcs11.so"},
         {"OpenSC-PKCS11.dylib"},
         {"OpenSC-PKCS11 (embutido)", "SafeNet eToken"},
         "bundled:OpenSC-PKCS11.dylib"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverWorld world;
        for (const auto& p : c.system_files) world.system_file(p);
        for (const auto& n : c.bundled) world.bundled_file("linux", n);

        EXPECT_EQ(labels(detect_drivers(world.ctx)), c.expected_labels);
        std::string expected;
        if (c.expected_default.starts_with("bundled:")) {
            expected = (world.data() / "drivers" / "linux" / c.expected_default.substr(8)).string();
        } else if (!c.expected_default.empty()) {
            expected = (world.root() / fs::path(c.expected_default).relative_path()).string();
        }
        EXPECT_EQ(default_driver(world.ctx).value_or(""), expected);
        // Without an environment driver the first available is simply the first detected.
        const auto detected = detect_drivers(world.ctx);
        EXPECT_EQ(first_available_driver(world.ctx).value_or(""),
                  detected.empty() ? "" : detected.front().path);
    }
}

TEST(DriverDetection, BundledFolderDetails) {
    DriverWorld world;
    // A link to a regular file counts; a directory with a module's name does not.
    const std::string target = world.system_file("/opt/vendor/libreal.so");
    fs::create_directories(world.data() / "drivers" / "linux");
    std::error_code link_error;
    fs::create_symlink(target, world.data() / "drivers" / "linux" / "linked.so", link_error);
#if defined(_WIN32)
    if (link_error) {
        // Windows lets only privileged or developer-mode accounts make symbolic links, and Wine
        // cannot make them at all: the link case is not covered there, the rest is.
        std::printf("symbolic link not made (%s): linked.so is a plain copy here\n",
                    link_error.message().c_str());
        fs::copy_file(target, world.data() / "drivers" / "linux" / "linked.so");
    }
#else
    ASSERT_FALSE(link_error) << link_error.message();
#endif
    fs::create_directories(world.data() / "drivers" / "linux" / "folder.so");
    // The same module name in another system's folder is not looked at on Linux.
    world.bundled_file("windows", "eTPkcs11.dll");
    // Labels from the lookup: the later table entry wins for a shared file name.
    world.bundled_file("linux", "libeToken.dylib");

    const std::vector<KnownDriver> bundled = bundled_drivers(world.ctx);
    EXPECT_EQ(labels(bundled), (std::vector<std::string>{"SafeNet eToken (framework) (embutido)",
                                                         "linked (embutido)"}));
    EXPECT_EQ(bundled[1].path, (world.data() / "drivers" / "linux" / "linked.so").string());

    // The Windows folder, on Windows, ordered without regard to case.
    world.ctx.os = DriverOs::windows;
    world.bundled_file("windows", "b.dll");
    world.bundled_file("windows", "A.dll");
    EXPECT_EQ(labels(bundled_drivers(world.ctx)),
              (std::vector<std::string>{"A (embutido)", "b (embutido)",
                                        "SafeNet/Aladdin eToken (embutido)"}));
    // A system without a folder of its own has no bundled drivers.
    world.ctx.os = DriverOs::other;
    EXPECT_TRUE(bundled_drivers(world.ctx).empty());
    // A data directory without "drivers", or none at all.
    world.ctx.os = DriverOs::linux_os;
    world.ctx.data_dir = world.root();
    EXPECT_TRUE(bundled_drivers(world.ctx).empty());
    world.ctx.data_dir = fs::path();
    EXPECT_TRUE(bundled_drivers(world.ctx).empty());
}

TEST(DriverDetection, DataDirectoryDefaultIsSettable) {
    DriverWorld world;
    const std::string module = world.bundled_file("linux", "opensc-pkcs11.so");
    world.ctx.data_dir.reset();
    const fs::path before = driver_data_dir();
    set_driver_data_dir(world.data());
    EXPECT_EQ(default_driver(world.ctx).value_or(""), module);
    set_driver_data_dir(before);
}

TEST(DriverDetection, MacosTableUnderTheRoot) {
    DriverWorld world;
    world.ctx.os = DriverOs::macos;
    world.system_file("/usr/local/lib/opensc-pkcs11.so");
    world.system_file("/usr/local/lib/libeToken.dylib");
    world.system_file(
        "/Applications/NeoID Desktop.app/Contents/Java/tools/macos/libneoidp11.dylib");
    world.bundled_file("macos", "libwdpkcs.dylib");
    world.bundled_file("linux", "opensc-pkcs11.so");  // another system's folder
    EXPECT_EQ(labels(detect_drivers(world.ctx)),
              (std::vector<std::string>{"Watchdata (Token Branco) (embutido)", "SafeNet eToken",
                                        "SERPRO NeoID", "OpenSC (local)"}));
    EXPECT_EQ(default_driver(world.ctx).value_or(""),
              (world.root() / "usr/local/lib/opensc-pkcs11.so").string());
}

TEST(DriverEnvironment, VariablesInOrder) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;  // values; "@file" and "@dir" stand for paths
        std::string expected;                    // "@file", "@file2" or ""
    } cases[] = {
        {"unset", {}, ""},
        {"first variable, blanks trimmed", {{"QUORVEL_PKCS11_DRIVER", "  @file \t"}}, "@file"},
        {"first missing, second present",
         {{"QUORVEL_PKCS11_DRIVER", "/nonexistent/x.so"}, {"PKCS11_DRIVER", "@file2"}},
         "@file2"},
        {"both present: the first wins",
         {{"QUORVEL_PKCS11_DRIVER", "@file"}, {"PKCS11_DRIVER", "@file2"}},
         "@file"},
        {"a directory is not a driver", {{"QUORVEL_PKCS11_DRIVER", "@dir"}}, ""},
        {"blank value", {{"QUORVEL_PKCS11_DRIVER", "   "}, {"PKCS11_DRIVER", ""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverWorld world;
        const std::string file = world.system_file("/home/u/env-driver.so");
        const std::string file2 = world.system_file("/home/u/other-driver.so");
        const std::string dir = world.root().string();
        auto expand = [&](std::string v) {
            for (auto [token, value] : {std::pair<std::string, std::string>{"@file2", file2},
                                        {"@file", file},
                                        {"@dir", dir}}) {
                if (auto at = v.find(token); at != std::string::npos)
                    v.replace(at, token.size(), value);
            }
            return v;
        };
        for (const auto& [k, v] : c.env) world.env[k] = expand(v);
        // An OpenSC module on the system: the environment still wins.
        world.system_file("/usr/lib/opensc-pkcs11.so");
        const std::string system_opensc = (world.root() / "usr/lib/opensc-pkcs11.so").string();

        const std::string expected = expand(c.expected);
        EXPECT_EQ(env_driver(world.ctx).value_or(""), expected);
        EXPECT_EQ(default_driver(world.ctx).value_or(""),
                  expected.empty() ? system_opensc : expected);
        EXPECT_EQ(first_available_driver(world.ctx).value_or(""),
                  expected.empty() ? system_opensc : expected);
    }
}

TEST(DriverEnvironment, ProcessEnvironmentByDefault) {
    test::TempDir dir;
    // An accented folder: on Windows the variable is read in UTF-16 and the file tested as such.
    const std::filesystem::path folder = dir.path() / files::path_from_utf8("Tokens de José");
    std::filesystem::create_directories(folder);
    const std::filesystem::path module = folder / "from-env.so";
    std::ofstream(module) << "x";
    const std::string file = files::utf8(module);
    DriverContext ctx;
    ctx.data_dir = dir.path();
    const test::ScopedEnvironment variable("QUORVEL_PKCS11_DRIVER", " " + file + " ");
    EXPECT_EQ(env_driver(ctx).value_or(""), file);
}

}  // namespace
}  // namespace quorvel
