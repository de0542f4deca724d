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
#include "platform/unique_fd.hpp"

namespace ovra::infrastructure {

using domain::IoError;
using domain::IoErrorKind;

namespace {

// `created` tells the caller whether a file of ours now exists at `path`.
[[nodiscard]] std::expected<void, IoError> create_and_fill(const std::filesystem::path& path,
                                                           std::string_view bytes, bool& created) {
  created = false;
  detail::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const IoError cause = IoError::from_errno(errno);
    return std::unexpected(IoError::make(
        IoErrorKind::Other, fmt::format("criar {}: {}", path.string(), cause.to_string())));
  }
  created = true;
  if (auto written = detail::write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  if (fd.close() != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

std::expected<void, IoError> create_private_file(const std::filesystem::path& path,
                                                 std::string_view bytes) {
  bool created = false;
  auto filled = create_and_fill(path, bytes, created);
  // Only a file of ours is removed: a name clash must not delete someone else's file.
  if (!filled && created) ::unlink(path.c_str());
  return filled;
}

namespace {

std::uint64_t temp_nonce() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t clock_part = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  return clock_part ^ (static_cast<std::uint64_t>(::getpid()) << 32);
}

// Flushes the folder so that the rename itself survives a power loss.
void sync_folder(const std::filesystem::path& folder) {
  detail::UniqueFd dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

}  // namespace

std::expected<void, IoError> write_private_atomic(const std::filesystem::path& target,
                                                  std::string_view bytes) {
  const std::string name = target.filename().string();
  const std::filesystem::path temp =
      target.parent_path() / fmt::format(".{}.{:x}.tmp", name, temp_nonce());

  if (auto filled = create_private_file(temp, bytes); !filled) return filled;
  if (auto renamed = detail::rename_over(temp, target); !renamed) return renamed;
  // The new content is in place once the rename returned; a failing folder flush cannot undo
  // that, so it is not reported as a failed write.
  sync_folder(target.parent_path());
  return {};
}

}  // namespace ovra::infrastructure
