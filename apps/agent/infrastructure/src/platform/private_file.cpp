#include "ovra/infrastructure/platform/private_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/file_io.hpp"
#include "platform/private_file_detail.hpp"
#include "platform/unique_fd.hpp"

namespace ovra::infrastructure {

using domain::IoError;

namespace {

// `created` tells the caller whether a file of ours now exists at `path`; `open_errno` holds the
// creation's errno when it failed.
[[nodiscard]] std::expected<void, IoError> create_and_fill(const std::filesystem::path& path,
                                                           std::string_view bytes, bool& created,
                                                           int& open_errno) {
  created = false;
  open_errno = 0;
  detail::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    open_errno = errno;
    const IoError cause = IoError::from_errno(open_errno);
    // The kind stays the cause's: a missing folder is still NotFound to the stores' callers.
    return std::unexpected(
        IoError::make(cause.kind, fmt::format("criar {}: {}", path.string(), cause.to_string())));
  }
  created = true;
  if (auto written = detail::write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  if (fd.close() != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

[[nodiscard]] std::expected<void, IoError> create_private(const std::filesystem::path& path,
                                                          std::string_view bytes, int& open_errno) {
  bool created = false;
  auto filled = create_and_fill(path, bytes, created, open_errno);
  // Only a file of ours is removed: a name clash must not delete someone else's file.
  if (!filled && created) ::unlink(path.c_str());
  return filled;
}

std::uint64_t temp_nonce() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t clock_part = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  return clock_part ^ (static_cast<std::uint64_t>(::getpid()) << 32);
}

// Threads of one process drawing the same nanosecond get the same name; each clash takes a
// fresh nonce. The bound only stops a folder that answers "exists" to every name.
constexpr int kTempNameAttempts = 64;

}  // namespace

std::expected<void, IoError> create_private_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
  int open_errno = 0;
  return create_private(path, bytes, open_errno);
}

std::expected<std::filesystem::path, IoError> detail::create_private_temp(
    const std::filesystem::path& target, std::string_view bytes,
    const std::function<std::uint64_t()>& nonce) {
  const std::string name = target.filename().string();
  std::expected<void, IoError> filled;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    const std::filesystem::path temp =
        target.parent_path() / fmt::format(".{}.{:x}.tmp", name, nonce());
    int open_errno = 0;
    filled = create_private(temp, bytes, open_errno);
    if (filled) return temp;
    if (open_errno != EEXIST) break;
  }
  return std::unexpected(filled.error());
}

std::expected<void, IoError> detail::write_private_atomic(
    const std::filesystem::path& target, std::string_view bytes,
    const std::function<std::uint64_t()>& nonce) {
  auto temp = create_private_temp(target, bytes, nonce);
  if (!temp) return std::unexpected(temp.error());
  if (auto renamed = rename_over(*temp, target); !renamed) return renamed;
  // The new content is in place once the rename returned; a failing folder flush cannot undo
  // that, so it is not reported as a failed write.
  sync_folder(target.parent_path());
  return {};
}

std::expected<void, IoError> detail::write_atomic_with_mode(
    const std::filesystem::path& target, std::string_view bytes, unsigned mode,
    const std::function<void()>& before_rename) {
  auto temp = create_private_temp(target, bytes, temp_nonce);
  if (!temp) return std::unexpected(temp.error());
  if (::chmod(temp->c_str(), static_cast<mode_t>(mode)) != 0) {
    const IoError error = IoError::from_errno(errno);
    remove_temp(*temp);
    return std::unexpected(error);
  }
  if (before_rename) before_rename();
  if (auto renamed = rename_over(*temp, target); !renamed) return renamed;
  sync_folder(target.parent_path());
  return {};
}

std::expected<void, IoError> write_private_atomic(const std::filesystem::path& target,
                                                  std::string_view bytes) {
  return detail::write_private_atomic(target, bytes, temp_nonce);
}

std::expected<std::filesystem::path, IoError> detail::create_private_temp(
    const std::filesystem::path& target, std::string_view bytes) {
  return create_private_temp(target, bytes, temp_nonce);
}

}  // namespace ovra::infrastructure
