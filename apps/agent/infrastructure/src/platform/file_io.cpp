#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/unique_fd.hpp"

namespace ovra::infrastructure::detail {

using domain::IoError;

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return last_error();
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) {
      return std::unexpected(
          IoError::make(domain::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> write_file_synced(const std::filesystem::path& path,
                                               std::string_view bytes) {
  // Never written through a link: one planted in the temporary's place would otherwise have
  // the agent overwrite the file it points at. Such a link is removed and the file made anew.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), kFlags, 0600));
  if (fd.get() < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0) {
    fd = UniqueFd(::open(path.c_str(), kFlags | O_EXCL, 0600));
  }
  if (fd.get() < 0) return last_error();
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  // The rename that follows must never publish a file whose bytes are not on the disk yet.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return last_error();
  if (fd.close() != 0) return last_error();
  return {};
}

void remove_temp(const std::filesystem::path& temp) {
  // Only a regular file or a link of ours is removed: never a folder in its place.
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(temp.c_str());
}

std::expected<void, IoError> rename_over(const std::filesystem::path& temp,
                                         const std::filesystem::path& target) {
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  const int err = errno;
  remove_temp(temp);
  return std::unexpected(IoError::from_errno(err));
}

std::expected<void, IoError> replace_file(const std::filesystem::path& temp,
                                          const std::filesystem::path& target,
                                          std::string_view bytes) {
  if (auto written = write_file_synced(temp, bytes); !written) {
    remove_temp(temp);
    return written;
  }
  return rename_over(temp, target);
}

bool exists_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace ovra::infrastructure::detail
