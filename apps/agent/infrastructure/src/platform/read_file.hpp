#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure::detail {

// The whole content of a file (links followed).
std::expected<std::string, domain::IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace ovra::infrastructure::detail
