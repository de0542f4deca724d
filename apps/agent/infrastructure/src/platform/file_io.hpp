#pragma once

// POSIX file steps shared by the stores and the private files: reading a whole file, writing
// all bytes, and publishing a flushed temporary file by rename.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure::detail {

// The whole content of a file (links followed).
[[nodiscard]] std::expected<std::string, domain::IoError> read_whole_file(
    const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
[[nodiscard]] std::expected<void, domain::IoError> write_all(int fd, std::string_view bytes);

// Creates or truncates `path`, writes all of `bytes` and flushes them to the disk. A link at
// `path` is replaced by a new file, never written through.
[[nodiscard]] std::expected<void, domain::IoError> write_file_synced(
    const std::filesystem::path& path, std::string_view bytes);

// Removes a temporary file left at `temp`: a regular file or a link, never a folder.
void remove_temp(const std::filesystem::path& temp);

// Renames the written `temp` over `target`; on failure the temporary file is removed and the
// rename's error returned.
[[nodiscard]] std::expected<void, domain::IoError> rename_over(const std::filesystem::path& temp,
                                                               const std::filesystem::path& target);

// Writes `bytes` to `temp` (flushed), then renames it over `target`. On failure the target is
// left as it was and the temporary file is removed.
[[nodiscard]] std::expected<void, domain::IoError> replace_file(const std::filesystem::path& temp,
                                                                const std::filesystem::path& target,
                                                                std::string_view bytes);

// True when something (a file, a folder, a link) exists at `path`.
bool exists_at(const std::filesystem::path& path);

}  // namespace ovra::infrastructure::detail
