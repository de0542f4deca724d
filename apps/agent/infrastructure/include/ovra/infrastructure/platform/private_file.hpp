#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure {

// Creates `path` new (never replacing anything, never through a link) with mode 0600, writes
// all of `bytes` and flushes it to disk. A creation failure reads "criar {path}: {error}"; a file
// it created but could not fill is removed again.
[[nodiscard]] std::expected<void, domain::IoError> create_private_file(
    const std::filesystem::path& path, std::string_view bytes);

// Replaces `target` with `bytes` so that readers see the old or the whole new content, never a
// part: a private sibling temporary file, flushed, renamed over the target, and the folder
// flushed. The folder must exist. On failure the target is untouched and no temporary remains.
[[nodiscard]] std::expected<void, domain::IoError> write_private_atomic(
    const std::filesystem::path& target, std::string_view bytes);

}  // namespace ovra::infrastructure
