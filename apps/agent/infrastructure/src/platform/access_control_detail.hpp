#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure::detail {

// `create_data_dir` with a step run right after the folder was made, so that tests can swap it
// for another one before it is marked.
[[nodiscard]] std::expected<void, domain::IoError> create_data_dir(
    const std::filesystem::path& folder, const std::function<void()>& after_mkdir);

}  // namespace ovra::infrastructure::detail
