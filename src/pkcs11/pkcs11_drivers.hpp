#pragma once

// Where PKCS#11 driver modules are found: the program's own driver folder, the places where
// common token makers install theirs, and an environment variable naming one explicitly. Nothing
// here loads a module; the functions only read the environment, list a folder and test whether
// files exist, afresh on every call.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// A driver module offered to the user: the name shown and the module's file path.
struct KnownDriver {
    std::string label;
    std::string path;

    bool operator==(const KnownDriver&) const = default;
};

// The variables that name a driver module, in the order they are consulted.
inline constexpr std::array<std::string_view, 2> ENV_VARS = {"QUORVEL_PKCS11_DRIVER",
                                                             "PKCS11_DRIVER"};

// The operating system whose tables and driver sub-folder apply.
enum class DriverOs { windows, macos, linux_os, other };

// The system this program was built for.
DriverOs host_driver_os();

// The known-driver tables as written: Windows file names (joined with the Windows directory at
// run time), macOS and Linux full paths.
struct DriverTableEntry {
    std::string_view label;
    std::string_view file_or_path;
};
extern const std::array<DriverTableEntry, 13> WINDOWS_DRIVERS;
extern const std::array<DriverTableEntry, 9> MACOS_DRIVERS;
extern const std::array<DriverTableEntry, 7> LINUX_DRIVERS;

// The directory under which the "drivers" folder lies (the program's data directory, beside the
// assets). Empty until the application sets it, and then no driver folder is searched.
void set_driver_data_dir(std::filesystem::path dir);
std::filesystem::path driver_data_dir();

// What the driver functions look at. The default reads the real system; tests replace parts.
struct DriverContext {
    DriverOs os = host_driver_os();
    // Prefix put in front of the absolute paths of the known-driver tables before they are
    // tested and returned; empty means the real root.
    std::filesystem::path fs_root;
    // The directory holding "drivers"; std::nullopt means driver_data_dir().
    std::optional<std::filesystem::path> data_dir;
    // Reads an environment variable; unset gives std::nullopt. Empty means the process
    // environment.
    std::function<std::optional<std::string>(const std::string&)> getenv;

    static DriverContext system() { return DriverContext{}; }
};

// The driver-folder modules first, then the running system's table. Existence is not tested.
std::vector<KnownDriver> known_drivers(const DriverContext& ctx = DriverContext::system());

// The modules in drivers/<os> under the data directory, by ascending name, each labelled with
// " (embutido)".
std::vector<KnownDriver> bundled_drivers(const DriverContext& ctx = DriverContext::system());

// The first of ENV_VARS that, trimmed, names an existing regular file.
std::optional<std::string> env_driver(const DriverContext& ctx = DriverContext::system());

// The candidates that exist as regular files, without repeated paths, in known_drivers() order.
std::vector<KnownDriver> detect_drivers(const DriverContext& ctx = DriverContext::system());

// The environment's driver, else the first detected OpenSC module, else the first detected one.
std::optional<std::string> default_driver(const DriverContext& ctx = DriverContext::system());

// The environment's driver, else the first detected one.
std::optional<std::string> first_available_driver(
    const DriverContext& ctx = DriverContext::system());

}  // namespace quorvel
