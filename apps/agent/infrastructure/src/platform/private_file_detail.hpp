#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure::detail {

// Creates the private temporary sibling of `target` (".{name}.{nonce:x}.tmp"), holding all of
// `bytes` flushed to the disk, and returns its path. A name already taken is retried with a
// fresh nonce.
[[nodiscard]] std::expected<std::filesystem::path, domain::IoError> create_private_temp(
    const std::filesystem::path& target, std::string_view bytes);

// The same two steps with the source of the nonce given, so tests can make two writers draw the
// same one.
[[nodiscard]] std::expected<std::filesystem::path, domain::IoError> create_private_temp(
    const std::filesystem::path& target, std::string_view bytes,
    const std::function<std::uint64_t()>& nonce);
[[nodiscard]] std::expected<void, domain::IoError> write_private_atomic(
    const std::filesystem::path& target, std::string_view bytes,
    const std::function<std::uint64_t()>& nonce);

// The private atomic write, with the file given `mode` (a program's 0755, say) before it takes
// the target's name; `before_rename` runs once the temporary is complete.
[[nodiscard]] std::expected<void, domain::IoError> write_atomic_with_mode(
    const std::filesystem::path& target, std::string_view bytes, unsigned mode,
    const std::function<void()>& before_rename = {});

}  // namespace ovra::infrastructure::detail
