/*
 * Plain POSIX file operations for the stores: reading a whole file, writing one and forcing it to
 * disk, and replacing a target by writing a temporary file and renaming it over the target.
 * Interrupted system calls are retried, and every other failure carries the errno of the call that
 * failed.
 */
#include "queue/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/unique_fd.hpp"

namespace ovra::infrastructure::store_files {
namespace {

using domain::IoError;

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
  detail::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, IoError> write_file_synced(const std::filesystem::path& path,
                                               std::string_view bytes) {
  detail::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return last_error();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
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
  // The rename that follows must never publish a file whose bytes are not on the disk yet.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return last_error();
  if (fd.close() != 0) return last_error();
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& temp,
                                          const std::filesystem::path& target,
                                          std::string_view bytes) {
  auto written = write_file_synced(temp, bytes);
  // The rename runs only after a complete, synced write, so the target holds either its old bytes
  // or all of the new ones.
  if (written && ::rename(temp.c_str(), target.c_str()) != 0) {
    written = last_error();
  }
  if (!written) {
    // Only a regular file or a link of ours is removed: never a folder in its place.
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link left at the temporary name is unlinked
    // rather than followed.
    if (::lstat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(temp.c_str());
    return written;
  }
  return {};
}

bool exists_at(const std::filesystem::path& path) {
  struct stat st {};
  // Because lstat does not follow links, a link whose target is gone still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace ovra::infrastructure::store_files
