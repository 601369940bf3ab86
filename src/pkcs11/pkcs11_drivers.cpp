#include "pkcs11/pkcs11_drivers.hpp"

#include "core/files.hpp"
#include "core/messages.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace quorvel {

const std::array<DriverTableEntry, 13> WINDOWS_DRIVERS = {{
    {"SafeNet/Aladdin eToken", "eTPkcs11.dll"},
    {"SafeNet Authentication Client", "eToken.dll"},
    {"SafeNet Perto / Safesign", "aetpkss1.dll"},
    {"Safesign TokenPass NG", "ngp11v211.dll"},
    {"Watchdata (Token Branco)", "WDPKCS.dll"},
    {"Gemalto/Thales IDPrime", "IDPrimePKCS11.dll"},
    {"Gemalto/Thales IDPrime (64)", "idprimepkcs1164.dll"},
    {"Oberthur/IDEMIA AWP", "OcsCryptoki.dll"},
    {"Bit4id", "bit4xpki.dll"},
    {"Bit4id (IPKI)", "bit4ipki.dll"},
    {"Feitian ePass", "eps2003csp11.dll"},
    {"Morpho/Pronova (SERPRO)", "epsng_p11.dll"},
    {"OpenSC", "opensc-pkcs11.dll"},
}};

const std::array<DriverTableEntry, 9> MACOS_DRIVERS = {{
    {"Watchdata (Token Branco)", "/usr/local/lib/libwdpkcs.dylib"},
    {"SafeNet eToken", "/usr/local/lib/libeToken.dylib"},
    {"SafeNet eToken (framework)",
     "/Library/Frameworks/eToken.framework/Versions/Current/libeToken.dylib"},
    {"Gemalto/Thales IDPrime", "/usr/local/lib/libIDPrimePKCS11.dylib"},
    {"Bit4id", "/usr/local/lib/libbit4xpki.dylib"},
    {"Morpho/Pronova (SERPRO)", "/usr/local/lib/libepsng_p11.dylib"},
    {"SERPRO NeoID", "/Applications/NeoID Desktop.app/Contents/Java/tools/macos/libneoidp11.dylib"},
    {"OpenSC", "/Library/OpenSC/lib/opensc-pkcs11.so"},
    {"OpenSC (local)", "/usr/local/lib/opensc-pkcs11.so"},
}};

const std::array<DriverTableEntry, 7> LINUX_DRIVERS = {{
    {"SafeSign/GD", "/usr/lib/libaetpkss.so"},
    {"SafeNet eToken", "/usr/lib/libeTPkcs11.so"},
    {"Watchdata (Token Branco)", "/usr/lib/watchdata/ICP/lib/libwdpkcs_icp.so"},
    {"Morpho/Pronova (SERPRO)", "/usr/lib/libepsng_p11.so"},
    {"Gemalto/Thales IDPrime", "/usr/lib/libIDPrimePKCS11.so"},
    {"OpenSC (x86_64)", "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"},
    {"OpenSC", "/usr/lib/opensc-pkcs11.so"},
}};

namespace {

struct DataDir {
    std::mutex mutex;
    std::filesystem::path dir;
};

DataDir& data_dir_holder() {
    static DataDir instance;
    return instance;
}

std::optional<std::string> read_env(const DriverContext& ctx, const std::string& name) {
    if (ctx.getenv) {
        return ctx.getenv(name);
    }
#if defined(_WIN32)
    // In UTF-16: a driver under a folder named in the user's language must not lose its accents
    // to the ANSI code page.
    const std::wstring wide_name(name.begin(), name.end());  // the names are ASCII
    const wchar_t* value = _wgetenv(wide_name.c_str());
    return value != nullptr ? std::optional<std::string>(files::utf8(std::filesystem::path(value)))
                            : std::nullopt;
#else
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
#endif
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() &&
           std::filesystem::is_regular_file(files::path_from_utf8(path), ec);  // follows links
}

// The last component of a path; on Windows both separators count, in a table for Windows and in
// any path this host made (a driver-folder entry found on Windows under another system's table).
std::string_view file_name(std::string_view path, DriverOs os) {
    const bool both = os == DriverOs::windows || host_driver_os() == DriverOs::windows;
    const std::size_t cut = both ? path.find_last_of("/\\") : path.find_last_of('/');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A table path as seen under the context's file-system root.
std::string rooted(const DriverContext& ctx, std::string_view path) {
    if (ctx.fs_root.empty() || path.empty() || path.front() != '/') {
        return std::string(path);
    }
    return files::utf8(ctx.fs_root / files::path_from_utf8(path).relative_path());
}

std::string windows_system_path(const DriverContext& ctx, std::string_view file) {
    std::string dir = read_env(ctx, "SystemRoot").value_or("");
    if (dir.empty()) {
        dir = "C:\\Windows";
    }
    if (dir.back() != '\\' && dir.back() != '/') {
        dir += '\\';
    }
    return dir + "System32\\" + std::string(file);
}

std::optional<std::string_view> os_folder(DriverOs os) {
    switch (os) {
        case DriverOs::windows:
            return "windows";
        case DriverOs::macos:
            return "macos";
        case DriverOs::linux_os:
            return "linux";
        case DriverOs::other:
            break;
    }
    return std::nullopt;
}

// Lower-cased file name → label over the three tables, Windows, macOS, Linux; a later entry
// with the same file name replaces the earlier one.
const std::map<std::string, std::string>& label_lookup() {
    static const std::map<std::string, std::string> lookup = [] {
        std::map<std::string, std::string> map;
        auto add = [&map](const auto& table) {
            for (const DriverTableEntry& entry : table) {
                map[ascii_lower(file_name(entry.file_or_path, DriverOs::windows))] =
                    std::string(entry.label);
            }
        };
        add(WINDOWS_DRIVERS);
        add(MACOS_DRIVERS);
        add(LINUX_DRIVERS);
        return map;
    }();
    return lookup;
}

bool is_module_extension(const std::filesystem::path& name) {
    // path::extension() gives nothing for a dot-file such as ".so": a hidden file is not a module.
    const std::string ext = ascii_lower(files::utf8(name.extension()));
    return ext == ".dll" || ext == ".dylib" || ext == ".so";
}

}  // namespace

DriverOs host_driver_os() {
#if defined(_WIN32)
    return DriverOs::windows;
#elif defined(__APPLE__)
    return DriverOs::macos;
#elif defined(__linux__)
    return DriverOs::linux_os;
#else
    return DriverOs::other;
#endif
}

void set_driver_data_dir(std::filesystem::path dir) {
    DataDir& holder = data_dir_holder();
    std::lock_guard lock(holder.mutex);
    holder.dir = std::move(dir);
}

std::filesystem::path driver_data_dir() {
    DataDir& holder = data_dir_holder();
    std::lock_guard lock(holder.mutex);
    return holder.dir;
}

std::vector<KnownDriver> bundled_drivers(const DriverContext& ctx) {
    const std::optional<std::string_view> sub = os_folder(ctx.os);
    const std::filesystem::path base = ctx.data_dir.value_or(driver_data_dir());
    if (!sub || base.empty()) {
        return {};
    }
    const std::filesystem::path folder = base / "drivers" / std::string(*sub);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        return {};
    }

    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        names.push_back(files::utf8(it->path().filename()));
    }
    if (ctx.os == DriverOs::windows) {
        std::stable_sort(names.begin(), names.end(),
                         [](const std::string& a, const std::string& b) {
                             return ascii_lower(a) < ascii_lower(b);
                         });
    } else {
        std::sort(names.begin(), names.end());
    }

    std::vector<KnownDriver> drivers;
    for (const std::string& name : names) {
        const std::filesystem::path path = folder / files::path_from_utf8(name);
        const std::filesystem::path name_path = files::path_from_utf8(name);
        if (!is_module_extension(name_path) || !is_regular_file(files::utf8(path))) {
            continue;
        }
        const auto& lookup = label_lookup();
        auto found = lookup.find(ascii_lower(name));
        const std::string label =
            found != lookup.end() ? found->second : files::utf8(name_path.stem());
        drivers.push_back(KnownDriver{messages::bundled_driver(label), files::utf8(path)});
    }
    return drivers;
}

std::vector<KnownDriver> known_drivers(const DriverContext& ctx) {
    std::vector<KnownDriver> drivers = bundled_drivers(ctx);
    switch (ctx.os) {
        case DriverOs::windows:
            for (const DriverTableEntry& entry : WINDOWS_DRIVERS) {
                drivers.push_back(KnownDriver{std::string(entry.label),
                                              windows_system_path(ctx, entry.file_or_path)});
            }
            break;
        case DriverOs::macos:
            for (const DriverTableEntry& entry : MACOS_DRIVERS) {
                drivers.push_back(
                    KnownDriver{std::string(entry.label), rooted(ctx, entry.file_or_path)});
            }
            break;
        case DriverOs::linux_os:
        case DriverOs::other:
            for (const DriverTableEntry& entry : LINUX_DRIVERS) {
                drivers.push_back(
                    KnownDriver{std::string(entry.label), rooted(ctx, entry.file_or_path)});
            }
            break;
    }
    return drivers;
}

std::optional<std::string> env_driver(const DriverContext& ctx) {
    for (std::string_view name : ENV_VARS) {
        const std::string value = trim(read_env(ctx, std::string(name)).value_or(""));
        if (is_regular_file(value)) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<KnownDriver> detect_drivers(const DriverContext& ctx) {
    std::vector<KnownDriver> found;
    std::set<std::string> taken;
    for (KnownDriver& candidate : known_drivers(ctx)) {
        if (taken.contains(candidate.path) || !is_regular_file(candidate.path)) {
            continue;
        }
        taken.insert(candidate.path);
        found.push_back(std::move(candidate));
    }
    return found;
}

std::optional<std::string> default_driver(const DriverContext& ctx) {
    if (auto from_env = env_driver(ctx)) {
        return from_env;
    }
    const std::vector<KnownDriver> detected = detect_drivers(ctx);
    for (const KnownDriver& driver : detected) {
        if (ascii_lower(file_name(driver.path, ctx.os)).starts_with("opensc-pkcs11")) {
            return driver.path;
        }
    }
    if (!detected.empty()) {
        return detected.front().path;
    }
    return std::nullopt;
}

std::optional<std::string> first_available_driver(const DriverContext& ctx) {
    if (auto from_env = env_driver(ctx)) {
        return from_env;
    }
    const std::vector<KnownDriver> detected = detect_drivers(ctx);
    if (!detected.empty()) {
        return detected.front().path;
    }
    return std::nullopt;
}

}  // namespace quorvel
