#pragma once

#include <expected>
#include <filesystem>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure {

// Locks an existing data folder down for the agent: owner root, mode 0700, and, when the owner
// could be set, every entry below owned by root with mode 0600 (files) or 0700 (folders) and
// every link inside removed. Contents of a folder that a non-root user owned are discarded
// first. Links are never followed; a folder that is itself a link is refused.
[[nodiscard]] std::expected<void, domain::IoError> harden_data_dir(
    const std::filesystem::path& folder);

}  // namespace ovra::infrastructure
