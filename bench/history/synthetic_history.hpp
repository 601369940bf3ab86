#pragma once

// A large signature history made for the benchmarks: entries spread like years of a person's
// use, written in the store's line format and laid out in files as its rotation leaves them.

#include "state/signature_history.hpp"

#include <cstddef>
#include <filesystem>
#include <vector>

namespace quorvel::bench {

// Writes `count` entries a minute or so apart ending now into `file` and its rotated
// predecessors, as the store would have after `count` appends with `limits`: a file is rotated
// once a line takes it past the limit, the newest rotated one is ".1", and only
// `limits.kept_files` rotated ones remain. The newest entry is appended by the store itself.
// Returns how many entries the files hold. One site, "https://cartorio-raro-2.example", is
// rare (about one entry in 400); one holder, "MARIA DA SILVA", signs about a quarter.
std::size_t write_synthetic_history(const std::filesystem::path& file, std::size_t count,
                                    const HistoryLimits& limits);

// The history's files that exist, the current one first.
std::vector<std::filesystem::path> history_files(const std::filesystem::path& file,
                                                 const HistoryLimits& limits);

// Flushes the files and drops their pages from this system's page cache, so that the next read
// comes from the disk (or from whatever cache lies below this system).
void drop_cached_pages(const std::vector<std::filesystem::path>& names);

}  // namespace quorvel::bench
