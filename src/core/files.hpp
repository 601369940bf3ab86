#pragma once

// Whole-file reading and writing, the one place where the program hands file contents to the
// operating system.

#include "core/bytes.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::files {

// Reads the whole file into `out` (replacing its content). Returns the operating system's error
// when the file cannot be opened or read; a folder given as a file is such an error.
std::error_code read_all(const std::filesystem::path& path, Bytes& out);
std::error_code read_all(const std::filesystem::path& path, std::string& out);

// Creates or replaces the file with these bytes (its permissions are the process's default for
// new files). A short write or a failing close is an error.
std::error_code write_all(const std::filesystem::path& path, ByteView data);

// Replaces the file so that a crash at any moment leaves either the old or the new content: a
// temporary file readable only by its owner is written in the same folder, flushed to disk and
// renamed over the old one. Throws std::system_error whose text names the step and the path.
void replace_atomically(const std::filesystem::path& path, std::string_view data);

// Leaves the file readable and writable by its owner only.
std::error_code restrict_to_owner(const std::filesystem::path& path);

}  // namespace quorvel::files
