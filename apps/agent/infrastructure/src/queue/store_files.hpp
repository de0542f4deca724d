#pragma once

// Small POSIX file helpers shared by the file stores (queue, history, pause).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure::store_files {

// The whole content of a file; a failure carries the system error.
std::expected<std::string, domain::IoError> read_file(const std::filesystem::path& path);

// Creates or truncates `path`, writes all of `bytes` and flushes them to the disk.
std::expected<void, domain::IoError> write_file_synced(const std::filesystem::path& path,
                                                       std::string_view bytes);

// Writes `bytes` to `temp` (flushed), then renames it over `target`. On failure the target is
// left as it was and the temporary file is removed.
std::expected<void, domain::IoError> replace_file(const std::filesystem::path& temp,
                                                  const std::filesystem::path& target,
                                                  std::string_view bytes);

// True when something (a file, a folder, a link) exists at `path`.
bool exists_at(const std::filesystem::path& path);

}  // namespace ovra::infrastructure::store_files
