#pragma once

// The operating system's part of the signature history: appending a line durably with the file's
// rights kept to its owner, and reading a file at offsets through a handle that survives the
// file being renamed or removed. One implementation per platform.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace quorvel::history_file {

// What an append did. On failure `step` names what failed ("abrir o arquivo"), for the log and
// the person.
struct AppendResult {
    std::error_code error;
    const char* step = "";
    bool torn_line_ended = false;  // a "\n" was written first to end a torn last line
    std::uint64_t size_after = 0;  // the file's size once the line is on disk
};

// Appends `line` (which ends in "\n") to `file` in one write and flushes it to the disk before
// returning. The folder is created (owner only) when missing, the file is created readable and
// writable by its owner only, an existing file with wider rights is narrowed, and a file that
// does not end in "\n" gets one first.
AppendResult append_durably(const std::filesystem::path& file, std::string_view line);

// Removes the file; a missing file is no error. A reader may still hold it open: the name goes
// at once all the same (Windows: the file is first moved to a name of its own, because a file
// removed while open keeps its name until the last handle closes, and a new file could not take
// it), and the reader goes on reading what it held.
std::error_code remove_file(const std::filesystem::path& file);

// Makes a rename or removal in `folder` durable where the system allows it (POSIX: fsync of the
// folder; a no-op on Windows, whose moves are written through).
void sync_folder(const std::filesystem::path& folder);

// A file opened for reading at offsets; the handle keeps reading the same file after it is
// renamed or removed.
class ReadHandle {
public:
    virtual ~ReadHandle() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly `size` bytes at `offset`; an error or a short read is a failure.
    virtual std::error_code read_at(std::uint64_t offset, char* data, std::size_t size) = 0;
};

// Null with `error` left unset when the file does not exist; null with `error` set when it exists
// but cannot be opened.
std::unique_ptr<ReadHandle> open_for_reading(const std::filesystem::path& file,
                                             std::error_code& error);

}  // namespace quorvel::history_file
