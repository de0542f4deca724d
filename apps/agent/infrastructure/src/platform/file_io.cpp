/*
 * Implements the POSIX steps behind the stores: whole reads and full writes that retry on EINTR,
 * folder listing through a duplicate descriptor, publishing a temporary file by rename, cleanup of
 * crash leftovers, and flock locks. Each failure is turned into an IoError from errno right after
 * the failing call, before any cleanup can overwrite errno. A failed publish removes the temporary
 * file. A lock lasts while the returned UniqueFd stays open.
 */
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace ovra::infrastructure::detail {

using domain::IoError;

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace

std::expected<std::string, IoError> read_whole_fd(int fd) {
  std::string content;
  char buf[8192];
  for (;;) {
    // A short read just loops; only a return of zero ends it, so the whole rest of the file is
    // gathered in 8192-byte chunks.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return last_error();
  return read_whole_fd(fd.get());
}

std::expected<std::string, IoError> read_regular_file_at(int dir_fd, const std::string& name) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  // A folder gets EISDIR so callers can tell it apart; every other non-regular kind gets
  // InvalidInput.
  if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::make(domain::IoErrorKind::InvalidInput, "not a regular file"));
  }
  return read_whole_fd(fd.get());
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A zero return for a non-empty buffer would otherwise loop forever, so it is treated as an
    // error.
    if (n == 0) {
      return std::unexpected(
          IoError::make(domain::IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<UniqueDir, IoError> open_dir(const std::filesystem::path& folder) {
  UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) return last_error();
  return dir;
}

std::expected<UniqueDir, IoError> open_dir_at(int dir_fd) {
  // fdopendir takes over the descriptor it is given, and closing the stream closes it. A duplicate
  // leaves dir_fd open for the caller. The duplicate is released only once fdopendir succeeds, so
  // on failure UniqueFd still closes it.
  UniqueFd copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return last_error();
  UniqueDir dir(::fdopendir(copy.get()));
  if (!dir) return last_error();
  copy.release();  // the stream owns it now
  ::rewinddir(dir.get());
  return dir;
}

std::expected<std::vector<std::string>, IoError> read_names(const UniqueDir& dir) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only a nonzero errno tells them apart,
    // so errno is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return last_error();
      return names;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
}

void remove_temp(const std::filesystem::path& temp) {
  // Only a regular file or a link of ours is removed: never a folder in its place.
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(temp.c_str());
}

std::expected<void, IoError> rename_over(const std::filesystem::path& temp,
                                         const std::filesystem::path& target) {
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  // errno is saved before remove_temp, whose lstat and unlink could change it.
  const int err = errno;
  remove_temp(temp);
  return std::unexpected(IoError::from_errno(err));
}

std::expected<bool, IoError> publish_new(const std::filesystem::path& temp,
                                         const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  int err = errno;
  // File systems without the flag still offer link(), which never replaces either.
  if (err == EINVAL || err == ENOSYS) {
    err = ::link(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
  }
  // This is reached after a link, whether it worked or not, or after a failed rename; in each case
  // the temporary name still exists and is taken away.
  remove_temp(temp);
  if (err == 0) return true;
  if (err == EEXIST) return false;
  return std::unexpected(IoError::from_errno(err));
}

void sync_folder(const std::filesystem::path& folder) { (void)flush_folder(folder); }

std::expected<void, IoError> flush_folder(const std::filesystem::path& folder) {
  // An empty folder, as the parent_path of a bare file name gives, means the current directory.
  UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

bool exists_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// The store's name inside ".{name}.{hex}.tmp", the form `create_private_temp` gives; empty when
// `file` has another form.
std::string_view temp_target(std::string_view file) {
  // Example: ".pause.json.1f3a.tmp" loses its leading dot and its suffix, giving
  // "pause.json.1f3a". The last dot splits off "1f3a", which is lowercase hex and at most 16 long,
  // so the result is "pause.json". ".x.tmp" has no inner dot and gives empty.
  constexpr std::string_view kSuffix = ".tmp";
  if (file.size() < 1 + kSuffix.size() || file.front() != '.' || !file.ends_with(kSuffix))
    return {};
  file.remove_prefix(1);
  file.remove_suffix(kSuffix.size());
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view hex = file.substr(dot + 1);
  if (hex.empty() || hex.size() > 16) return {};
  for (const char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return file.substr(0, dot);
}

}  // namespace

void remove_stale_temps(const std::filesystem::path& folder,
                        const std::function<bool(std::string_view name)>& is_target) {
  // The listing, the checks and the removals all go through this one descriptor, so they act on
  // the same folder even if its path changes meanwhile.
  const UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  auto dir = open_dir_at(dir_fd.get());
  if (!dir) return;
  auto names = read_names(*dir);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string_view target = temp_target(name);
    if (target.empty() || !is_target(target)) continue;
    struct stat st {};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Anything else, such as a folder with a matching name, stays; a failed removal is ignored.
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlinkat(dir_fd.get(), name.c_str(), 0);
  }
}

namespace {

std::expected<UniqueFd, IoError> open_lock_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes open fail on a link instead of locking the link's target.
  UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(IoError::from_errno(errno));
  return lock;
}

}  // namespace

std::expected<UniqueFd, IoError> lock_exclusive(const std::filesystem::path& path) {
  auto lock = open_lock_file(path);
  if (!lock) return lock;
  // A signal interrupting the wait is retried. On any other failure the opened file is closed by
  // UniqueFd and the error returned.
  while (::flock(lock->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return lock;
}

std::expected<UniqueFd, IoError> lock_exclusive_until(
    const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline,
    const std::function<void()>& on_busy) {
  using std::chrono::milliseconds;
  auto lock = open_lock_file(path);
  if (!lock) return lock;
  bool told = false;
  // flock has no timed wait: try, and retry a short while later until the deadline.
  while (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(IoError::from_errno(errno));
    // on_busy runs only the first time the lock is found held, and never when the first try
    // succeeds.
    if (!told && on_busy) on_busy();
    told = true;
    const auto left = deadline - std::chrono::steady_clock::now();
    // Past the deadline the descriptor is dropped without the lock, and the error is ETIMEDOUT.
    if (left <= milliseconds(0)) return std::unexpected(IoError::from_errno(ETIMEDOUT));
    // Example: with 7 ms left the wait is 7 ms, and with 3.2 ms left ceil gives 4 ms. Anything
    // over 20 ms waits 20 ms, so the lock is retried at least every 20 ms.
    const auto pause = std::min(std::chrono::ceil<milliseconds>(left), milliseconds(20));
    ::poll(nullptr, 0, static_cast<int>(pause.count()));
  }
  return lock;
}

}  // namespace ovra::infrastructure::detail
