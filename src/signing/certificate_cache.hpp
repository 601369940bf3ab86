#pragma once

// The public part of each PKCS#12 file of the set (its certificate and the chain it carries),
// kept beside config.toml so that the files are listed at start-up without their passwords, with
// what identifies the file's content so that a file changed since is told apart. Never a secret.

#include "core/bytes.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// What tells whether a file's content is still the one read: size and modification time are
// compared first (cheap, every second); the SHA-256 decides when they differ.
struct FileStamp {
    std::uintmax_t size = 0;
    std::int64_t mtime = 0;  // the file clock's ticks since its epoch
    std::string sha256;      // lower-case hex of the whole file

    bool operator==(const FileStamp&) const = default;
};

// Whether the file was written so recently that another write in the same tick of a coarse file
// clock could leave the same size and time: its content must then be compared.
bool recently_written(const FileStamp& stamp);

// The size and modification time of the file now; nullopt when it cannot be read.
std::optional<FileStamp> stat_file(const std::filesystem::path& path);
// The same with the SHA-256 of the content.
std::optional<FileStamp> stamp_file(const std::filesystem::path& path);

// One file's cached public part.
struct CachedFile {
    FileStamp stamp;
    Bytes certificate;  // DER
    std::vector<Bytes> chain;
};

// The cache, keyed by the file's path as the settings write it.
using CertificateCache = std::map<std::string, CachedFile>;

// Reads the cache; a missing or unreadable file, or one that is not the cache's JSON, gives an
// empty cache (each file then needs its password again), and an entry that cannot be read is
// left out.
CertificateCache read_certificate_cache(const std::filesystem::path& path);
// Replaces the cache file at once (owner-only, as config.toml). Throws std::system_error.
void write_certificate_cache(const std::filesystem::path& path, const CertificateCache& cache);

}  // namespace quorvel
