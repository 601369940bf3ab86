/*
 * Stores the public part of PKCS#12 files as JSON and stamps files so that a change can be
 * noticed. read_certificate_cache() checks the document's version and passes each item to
 * read_entry(), which accepts it whole or not at all; write_certificate_cache() writes the same
 * layout back. Separately, stat_file() gives the cheap stamp of size and time, and stamp_file()
 * adds the digest, which takes reading the whole file.
 */
#include "signing/certificate_cache.hpp"

#include "core/files.hpp"
#include "core/hex.hpp"
#include "crypto/openssl_util.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <exception>
#include <system_error>

namespace quorvel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A cache with another version is read as empty, so raising this number discards files of an older
// layout.
constexpr std::int64_t CACHE_VERSION = 1;

std::optional<Bytes> hex_member(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    const json::string& text = value->get_string();
    return from_hex(std::string_view(text.data(), text.size()));
}

std::optional<CachedFile> read_entry(const json::object& entry) {
    const json::value* size = entry.if_contains("size");
    const json::value* mtime = entry.if_contains("mtime");
    const json::value* digest = entry.if_contains("sha256");
    const json::value* chain = entry.if_contains("chain");
    auto certificate = hex_member(entry, "certificate");
    // The size is checked for a negative value before the cast to an unsigned type, where -1 would
    // become a huge number. The digest's text is taken as it stands, without a check that it is
    // hex.
    if (!size || !size->is_int64() || size->get_int64() < 0 || !mtime || !mtime->is_int64() ||
        !digest || !digest->is_string() || !certificate || certificate->empty() || !chain ||
        !chain->is_array()) {
        return std::nullopt;
    }
    CachedFile file;
    file.stamp.size = static_cast<std::uintmax_t>(size->get_int64());
    file.stamp.mtime = mtime->get_int64();
    file.stamp.sha256 = std::string(digest->get_string());
    file.certificate = std::move(*certificate);
    for (const json::value& link : chain->get_array()) {
        if (!link.is_string()) {
            // One bad link drops the whole entry rather than leaving it with a shortened chain.
            return std::nullopt;
        }
        auto der = from_hex(std::string_view(link.get_string().data(), link.get_string().size()));
        if (!der || der->empty()) {
            return std::nullopt;
        }
        file.chain.push_back(std::move(*der));
    }
    return file;
}

}  // namespace

std::optional<FileStamp> stat_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto time = fs::last_write_time(path, ec);
    if (ec) {
        return std::nullopt;
    }
    FileStamp stamp;
    stamp.size = size;
    // The raw tick count is kept, so that recently_written() can rebuild the same time point from
    // it.
    stamp.mtime = static_cast<std::int64_t>(time.time_since_epoch().count());
    return stamp;
}

bool recently_written(const FileStamp& stamp) {
    using Clock = fs::file_time_type::clock;
    const auto written = fs::file_time_type(Clock::duration(stamp.mtime));
    // A file written 1.5 s ago is recent, one written 2 s ago is not; a time ahead of the clock
    // gives a negative age and counts as recent too.
    return Clock::now() - written < std::chrono::seconds(2);
}

std::optional<FileStamp> stamp_file(const fs::path& path) {
    // Size and time are taken before the content is read: if the file is written in between, the
    // stamp keeps the older time, and a later stat_file() can show the difference.
    auto stamp = stat_file(path);
    if (!stamp) {
        return std::nullopt;
    }
    Bytes content;
    // read_all() returns an error, so a true result means failure.
    if (files::read_all(path, content)) {
        return std::nullopt;
    }
    stamp->sha256 = to_hex(sha256(content));
    return stamp;
}

CertificateCache read_certificate_cache(const fs::path& path) {
    CertificateCache cache;
    std::string text;
    if (files::read_all(path, text)) {
        return cache;
    }
    std::error_code ec;
    json::value root = json::parse(text, ec);
    if (ec || !root.is_object()) {
        return cache;
    }
    const json::value* version = root.get_object().if_contains("version");
    const json::value* list = root.get_object().if_contains("files");
    if (!version || !version->is_int64() || version->get_int64() != CACHE_VERSION || !list ||
        !list->is_array()) {
        return cache;
    }
    for (const json::value& item : list->get_array()) {
        if (!item.is_object()) {
            continue;
        }
        const json::value* file_path = item.get_object().if_contains("path");
        if (!file_path || !file_path->is_string()) {
            continue;
        }
        if (auto entry = read_entry(item.get_object())) {
            // If a path occurs twice, the later readable entry wins.
            cache.insert_or_assign(std::string(file_path->get_string()), std::move(*entry));
        }
    }
    return cache;
}

void write_certificate_cache(const fs::path& path, const CertificateCache& cache) {
    json::array list;
    for (const auto& [file_path, file] : cache) {
        json::array chain;
        for (const Bytes& der : file.chain) {
            chain.emplace_back(to_hex(der));
        }
        list.emplace_back(json::object{
            {"path", file_path},
            {"size", static_cast<std::int64_t>(file.stamp.size)},
            {"mtime", file.stamp.mtime},
            {"sha256", file.stamp.sha256},
            {"certificate", to_hex(file.certificate)},
            {"chain", std::move(chain)},
        });
    }
    const json::object root{{"version", CACHE_VERSION}, {"files", std::move(list)}};
    files::replace_atomically(path, json::serialize(root));
}

}  // namespace quorvel
