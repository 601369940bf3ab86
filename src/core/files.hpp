#pragma once

// Whole-file reading and writing, the one place where the program hands file contents to the
// operating system.

#include "core/bytes.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::files {

// Paths travel through the program as UTF-8 text (the configuration file, JSON, the window). On
// Windows the system takes UTF-16, and std::filesystem::path built from a narrow string decodes
// it in the ANSI code page, so a "José" folder would become "JosÃ©": every text that names a file
// goes through these two.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8(const std::filesystem::path& path);

// Reads the whole file into `out` (replacing its content). Returns the operating system's error
// when the file cannot be opened or read; a folder given as a file is such an error.
std::error_code read_all(const std::filesystem::path& path, Bytes& out);
std::error_code read_all(const std::filesystem::path& path, std::string& out);

// Creates or replaces the file with these bytes (its permissions are the process's default for
// new files). A short write or a failing close is an error.
std::error_code write_all(const std::filesystem::path& path, ByteView data);

// Replaces the file so that a crash at any moment leaves either the old or the new content: a
// temporary file readable only by its owner is written in the same folder, flushed to disk and
// renamed over the old one (POSIX: mkostemp mode 0600, fsync, rename; Windows: a protected DACL
// granting only the current user, FlushFileBuffers, MoveFileExW with MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH). Throws std::system_error whose text names the step and the path.
void replace_atomically(const std::filesystem::path& path, std::string_view data);

// Moves `from` to `to` unless a file named `to` exists, in one step where the file system
// allows it (POSIX: link then unlink; Windows: MoveFileExW without replacing): a file that
// appears under that name meanwhile is never written over. An existing `to` gives
// std::errc::file_exists.
std::error_code move_without_replacing(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Leaves the file readable and writable by its owner only (POSIX: mode 0600; Windows: a protected
// DACL with one entry, full access for the user this process runs as).
std::error_code restrict_to_owner(const std::filesystem::path& path);

}  // namespace quorvel::files
