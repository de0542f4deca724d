#pragma once

#include <expected>
#include <filesystem>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure {

// The file by which the agent marks a data folder it created itself.
inline constexpr const char* kDataDirMarker = ".ovra-data-dir";

// Creates the data folder (mode 0700) with its missing parents. When this call made the folder
// itself, it marks it as the agent's, so that `harden_data_dir` may lock it down later; a folder
// that existed already is left as it is. A new folder swapped for another one before it was
// marked, or a mark that could not be written, is an error (the empty folder is taken away again
// in the latter case).
[[nodiscard]] std::expected<void, domain::IoError> create_data_dir(
    const std::filesystem::path& folder);

// Locks an existing data folder down for the agent: owner root, mode 0700, and, when the owner
// could be set, every entry below owned by root with mode 0600 (files) or 0700 (folders) and
// every link inside removed. Contents of a default data folder that a non-root user owned are
// discarded first. Links are never followed; a folder that is itself a link is refused. Only the
// default data folder and folders marked by `create_data_dir` that root or the agent's own
// account owns are touched: any other folder is refused and left as it is.
[[nodiscard]] std::expected<void, domain::IoError> harden_data_dir(
    const std::filesystem::path& folder);

}  // namespace ovra::infrastructure
