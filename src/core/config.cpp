#include "core/config.hpp"

#include "core/files.hpp"
#include "core/logging.hpp"
#include "core/origin.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() {
    return logging::get("quorvel.config");
}

// A step of loading that cannot be applied; its text becomes the warning's description.
struct LoadFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

#if defined(_WIN32)
// Environment values read in UTF-16: the narrow getenv gives them in the ANSI code page, which
// cannot hold every user name (a folder named after "José" survives only by luck of the page).
std::optional<fs::path> environment_folder(const wchar_t* name) {
    if (const wchar_t* value = _wgetenv(name); value && *value) {
        return fs::path(value);
    }
    return std::nullopt;
}

fs::path home_directory() {
    if (auto home = environment_folder(L"USERPROFILE")) {
        return *home;
    }
    throw std::runtime_error(
        "Não foi possível determinar a pasta pessoal do usuário (USERPROFILE).");
}
#else
fs::path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) {
        return fs::path(home);
    }
    throw std::runtime_error("Não foi possível determinar a pasta pessoal do usuário (HOME).");
}
#endif

fs::path config_parent() {
#if defined(_WIN32)
    if (auto appdata = environment_folder(L"APPDATA")) {
        return *appdata;
    }
    return home_directory();
#elif defined(__APPLE__)
    return home_directory() / "Library" / "Application Support";
#else
    return home_directory() / ".config";
#endif
}

std::string describe_node_type(const toml::node& node) {
    std::ostringstream out;
    out << node.type();
    return out.str();
}

// A string value, or a failure naming the key when the node holds another type.
std::optional<std::string> string_value(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (!node) {
        return std::nullopt;
    }
    if (const auto* s = node->as_string()) {
        return s->get();
    }
    throw LoadFailure(
        fmt::format("'{}' deve ser texto, encontrado {}.", key, describe_node_type(*node)));
}

std::string string_or_empty(const toml::table& table, std::string_view key) {
    return string_value(table, key).value_or("");
}

long long parse_decimal(std::string_view text) {
    const std::string t = trim(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        ++i;
    }
    if (i == t.size()) {
        throw LoadFailure(fmt::format("Valor inteiro inválido: '{}'.", text));
    }
    long long value = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c < '0' || c > '9') {
            throw LoadFailure(fmt::format("Valor inteiro inválido: '{}'.", text));
        }
        if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) {
            throw LoadFailure(fmt::format("Valor inteiro fora do intervalo: '{}'.", text));
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

long long port_value(const toml::node& node) {
    if (const auto* i = node.as_integer()) {
        return i->get();
    }
    if (const auto* f = node.as_floating_point()) {
        const double d = f->get();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
            throw LoadFailure(fmt::format("Valor inteiro inválido: {}.", d));
        }
        return static_cast<long long>(std::trunc(d));
    }
    if (const auto* s = node.as_string()) {
        return parse_decimal(s->get());
    }
    throw LoadFailure(
        fmt::format("'port' deve ser um número inteiro, encontrado {}.", describe_node_type(node)));
}

// A table that is present and holds at least one key; a value of another type is a failure.
const toml::table* non_empty_table(const toml::table& root, std::string_view key) {
    const toml::node* node = root.get(key);
    if (!node) {
        return nullptr;
    }
    const toml::table* table = node->as_table();
    if (!table) {
        throw LoadFailure(fmt::format("'{}' deve ser uma tabela, encontrado {}.", key,
                                      describe_node_type(*node)));
    }
    return table->empty() ? nullptr : table;
}

// The texts of the array `key`; nullopt when the table has no such key.
std::optional<std::vector<std::string>> string_list(const toml::table& table,
                                                    std::string_view key) {
    const toml::node* node = table.get(key);
    if (!node) {
        return std::nullopt;
    }
    const toml::array* array = node->as_array();
    if (!array) {
        throw LoadFailure(
            fmt::format("'{}' deve ser uma lista, encontrado {}.", key, describe_node_type(*node)));
    }
    std::vector<std::string> values;
    for (const toml::node& item : *array) {
        const auto* text = item.as_string();
        if (!text) {
            throw LoadFailure(fmt::format("'{}' deve conter apenas textos.", key));
        }
        values.push_back(text->get());
    }
    return values;
}

// Applies the file's values in their fixed order; a failure stops at once, keeping what was
// already applied.
void apply_file(Settings& cfg, const toml::table& root) {
    if (const toml::table* cert = non_empty_table(root, "cert")) {
        cfg.cert.set_type_text(string_value(*cert, "cert_type").value_or(""));
        cfg.cert.pfx_path = string_or_empty(*cert, "pfx_path");
        cfg.cert.pkcs11_driver = string_or_empty(*cert, "pkcs11_driver");
        cfg.cert.pkcs11_cert_id = string_or_empty(*cert, "pkcs11_cert_id");
    }
    if (const toml::table* server = non_empty_table(root, "server")) {
        if (auto host = string_value(*server, "host")) {
            cfg.server.host = *host;
        }
        long long port = cfg.server.port;
        if (const toml::node* node = server->get("port")) {
            port = port_value(*node);
        }
        if (port < 1 || port > 65535) {
            throw LoadFailure(
                fmt::format("Porta inválida no config: {}. Use um valor entre 1 e 65535.", port));
        }
        cfg.server.port = static_cast<int>(port);
        if (auto origins = string_list(*server, "allowed_origins")) {
            cfg.server.allowed_origins.set(std::move(*origins));
        }
    }
    if (const toml::table* logging_table = non_empty_table(root, "logging")) {
        if (auto level = string_value(*logging_table, "level")) {
            cfg.logging.level = *level;
        }
    }
    if (const toml::table* set = non_empty_table(root, "certificates")) {
        if (auto files = string_list(*set, "a1_files")) {
            cfg.certificates.a1_files = std::move(*files);
        }
        if (auto origins = string_list(*set, "listing_origins")) {
            cfg.certificates.listing_origins.set(std::move(*origins));
        }
    }
}

// The file's origins in their canonical form; an entry that is not an origin is dropped, and one
// that a page would reach over plain HTTP from another computer is kept with a warning.
std::vector<std::string> checked_origins(const std::vector<std::string>& origins) {
    std::vector<std::string> kept;
    kept.reserve(origins.size());
    for (const std::string& origin : origins) {
        std::optional<std::string> normal = normalize_origin(origin);
        if (!normal) {
            logger()->warn("config.origin_rejected origin={}", sanitize_for_log(origin));
            continue;
        }
        if (normal->starts_with("http://") && !is_loopback_origin(*normal)) {
            logger()->warn("config.origin_insecure origin={}", *normal);
        }
        kept.push_back(std::move(*normal));
    }
    return kept;
}

std::string read_whole_file(const fs::path& path) {
    std::string content;
    if (const std::error_code error = files::read_all(path, content)) {
        throw LoadFailure(
            fmt::format("Não foi possível ler {}: {}", files::utf8(path), error.message()));
    }
    return content;
}

// Basic (double-quoted) strings with non-ASCII characters written as themselves.
constexpr auto kTomlFlags = toml::format_flags::allow_unicode_strings;

std::string toml_text(const std::string& value) {
    std::ostringstream out;
    out << toml::toml_formatter(toml::value<std::string>(value), kTomlFlags);
    return out.str();
}

std::string toml_text(const std::vector<std::string>& values) {
    toml::array array;
    for (const auto& v : values) {
        array.push_back(v);
    }
    std::ostringstream out;
    out << toml::toml_formatter(array, kTomlFlags);
    return out.str();
}

std::string render_lines(const Settings& cfg, const std::vector<std::string>& origins,
                         const std::vector<std::string>& listing_origins) {
    std::string out;
    out += "[cert]\n";
    out += "cert_type = " + toml_text(cfg.cert.type_text()) + "\n";
    out += "pfx_path = " + toml_text(cfg.cert.pfx_path) + "\n";
    out += "pkcs11_driver = " + toml_text(cfg.cert.pkcs11_driver) + "\n";
    out += "pkcs11_cert_id = " + toml_text(cfg.cert.pkcs11_cert_id) + "\n";
    out += "\n[server]\n";
    out += "host = " + toml_text(cfg.server.host) + "\n";
    out += fmt::format("port = {}\n", cfg.server.port);
    out += "allowed_origins = " + toml_text(origins) + "\n";
    out += "\n[logging]\n";
    out += "level = " + toml_text(cfg.logging.level) + "\n";
    // Written only once there is something in it, so that the file of a user with one
    // certificate stays as it always was.
    if (!cfg.certificates.a1_files.empty() || !listing_origins.empty()) {
        out += "\n[certificates]\n";
        out += "a1_files = " + toml_text(cfg.certificates.a1_files) + "\n";
        out += "listing_origins = " + toml_text(listing_origins) + "\n";
    }
    return out;
}

// The file has the platform's own line ends: CR LF on Windows, where Notepad and the other
// editors a user would open it with expect them.
std::string render(const Settings& cfg, const std::vector<std::string>& origins,
                   const std::vector<std::string>& listing_origins) {
    const std::string lines = render_lines(cfg, origins, listing_origins);
#if defined(_WIN32)
    std::string out;
    out.reserve(lines.size() + lines.size() / 16);
    for (const char c : lines) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
#else
    return lines;
#endif
}

void write_settings(const Settings& settings, const std::vector<std::string>& origins,
                    const std::vector<std::string>& listing_origins) {
    const fs::path path = config_path();
    files::replace_atomically(path, render(settings, origins, listing_origins));
    if (const std::error_code error = files::restrict_to_owner(path)) {
        logger()->warn("config.chmod_failed: {}", error.message());
    }
    logger()->info("config.saved: {}", files::utf8(path));
}

}  // namespace

AllowedOrigins::AllowedOrigins()
    : AllowedOrigins(std::vector<std::string>{COMPANION_EXTENSION_ORIGIN}) {}

AllowedOrigins::AllowedOrigins(std::vector<std::string> origins)
    : origins_(std::make_shared<const std::vector<std::string>>(std::move(origins))) {}

AllowedOrigins::AllowedOrigins(const AllowedOrigins& other) : origins_(other.get()) {}

AllowedOrigins& AllowedOrigins::operator=(const AllowedOrigins& other) {
    if (this != &other) {
        auto taken = other.get();
        const std::lock_guard lock(mutex_);
        origins_ = std::move(taken);
    }
    return *this;
}

std::shared_ptr<const std::vector<std::string>> AllowedOrigins::get() const {
    const std::lock_guard lock(mutex_);
    return origins_;
}

void AllowedOrigins::set(std::vector<std::string> origins) {
    auto replacement = std::make_shared<const std::vector<std::string>>(std::move(origins));
    const std::lock_guard lock(mutex_);
    // The previous list is freed by its last reader, or below once the lock is released.
    origins_.swap(replacement);
}

bool AllowedOrigins::contains(std::string_view origin) const {
    const auto origins = get();
    return std::find(origins->begin(), origins->end(), origin) != origins->end();
}

const char* certificate_kind_text(CertificateKind kind) {
    return kind == CertificateKind::token ? "a3" : "a1";
}

std::string CertConfig::type_text() const {
    return unknown_kind.empty() ? std::string(certificate_kind_text(kind)) : unknown_kind;
}

void CertConfig::set_type_text(std::string_view text) {
    const std::string lowered = ascii_lower(text);
    if (lowered.empty() || lowered == "a1") {
        set_kind(CertificateKind::pkcs12_file);
    } else if (lowered == "a3") {
        set_kind(CertificateKind::token);
    } else {
        kind = CertificateKind::pkcs12_file;
        unknown_kind = lowered;
    }
}

void CertConfig::set_kind(CertificateKind new_kind) {
    kind = new_kind;
    unknown_kind.clear();
}

std::vector<std::string> merge_allowed_origins(const std::vector<std::string>& loaded) {
    std::vector<std::string> merged;
    std::unordered_set<std::string> seen;
    merged.reserve(loaded.size() + 1);
    // Scheme and host are case-insensitive, so two spellings in other cases are one origin.
    auto add = [&](const std::string& origin) {
        if (seen.insert(ascii_lower(origin)).second) {
            merged.push_back(origin);
        }
    };
    add(COMPANION_EXTENSION_ORIGIN);
    for (const auto& origin : loaded) {
        add(origin);
    }
    return merged;
}

fs::path config_path() {
    const fs::path dir = config_parent() / "quorvel";
    fs::create_directories(dir);
    return dir / "config.toml";
}

void load_settings(Settings& settings) {
    try {
        const fs::path path = config_path();
        std::error_code ec;
        if (fs::exists(path, ec)) {
            const std::string content = read_whole_file(path);
            if (!is_valid_utf8(content)) {
                throw LoadFailure(fmt::format("{} não é texto UTF-8 válido.", files::utf8(path)));
            }
            toml::table root;
            try {
                root = toml::parse(content, files::utf8(path));
            } catch (const toml::parse_error& e) {
                std::ostringstream out;
                out << e;
                throw LoadFailure(out.str());
            }
            apply_file(settings, root);
        }
    } catch (const std::exception& e) {
        logger()->warn("config.load_error: {}", e.what());
    }
    settings.server.allowed_origins.set(
        merge_allowed_origins(checked_origins(settings.server.allowed_origins.list())));
    settings.certificates.listing_origins.set(
        checked_origins(settings.certificates.listing_origins.list()));
}

void save_settings(const Settings& settings) {
    write_settings(settings, settings.server.allowed_origins.list(),
                   settings.certificates.listing_origins.list());
}

void save_allowed_origins(Settings& settings, const std::vector<std::string>& origins) {
    std::vector<std::string> merged = merge_allowed_origins(origins);
    write_settings(settings, merged, settings.certificates.listing_origins.list());
    settings.server.allowed_origins.set(std::move(merged));
}

void allow_certificate_listing(Settings& settings, const std::string& origin) {
    std::vector<std::string> listing = settings.certificates.listing_origins.list();
    if (std::find(listing.begin(), listing.end(), origin) != listing.end()) {
        return;
    }
    listing.push_back(origin);
    write_settings(settings, settings.server.allowed_origins.list(), listing);
    settings.certificates.listing_origins.set(std::move(listing));
}

void revoke_certificate_listing(Settings& settings, const std::string& origin) {
    std::vector<std::string> listing = settings.certificates.listing_origins.list();
    const auto gone = std::remove(listing.begin(), listing.end(), origin);
    if (gone == listing.end()) {
        return;
    }
    listing.erase(gone, listing.end());
    write_settings(settings, settings.server.allowed_origins.list(), listing);
    settings.certificates.listing_origins.set(std::move(listing));
}

}  // namespace quorvel
