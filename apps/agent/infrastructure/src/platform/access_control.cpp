#include "ovra/infrastructure/platform/access_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "platform/warn.hpp"

namespace ovra::infrastructure {

using domain::IoError;
using domain::IoErrorKind;

namespace {

constexpr std::string_view kTarget = "ovra_infrastructure::winacl";
constexpr uid_t kRoot = 0;

std::unexpected<IoError> os_error() { return std::unexpected(IoError::from_errno(errno)); }

std::unexpected<IoError> security_error(const std::filesystem::path& path) {
  const IoError cause = IoError::from_errno(errno);
  return std::unexpected(IoError::make(
      cause.kind, fmt::format("segurança de {}: {}", path.string(), cause.to_string())));
}

// Names in the folder open at `dir_fd`, without "." and "..".
[[nodiscard]] std::expected<std::vector<std::string>, IoError> list_names(int dir_fd) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_error();
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(IoError::from_errno(err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return names;
}

[[nodiscard]] std::expected<detail::UniqueFd, IoError> open_subdir(int dir_fd,
                                                                   const std::string& name) {
  detail::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error();
  return fd;
}

// Removes everything inside the folder open at `dir_fd`; links go as entries, never followed.
[[nodiscard]] std::expected<void, IoError> remove_contents(int dir_fd) {
  auto names = list_names(dir_fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_subdir(dir_fd, name);
      if (!sub) return std::unexpected(sub.error());
      if (auto done = remove_contents(sub->get()); !done) return done;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return os_error();
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
      return os_error();
    }
  }
  return {};
}

// Gives every entry below the folder to root with private modes and removes the links.
[[nodiscard]] std::expected<void, IoError> reset_tree(int dir_fd,
                                                      const std::filesystem::path& dir_path) {
  auto names = list_names(dir_fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const std::filesystem::path path = dir_path / name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    if (S_ISLNK(st.st_mode)) {
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return os_error();
      detail::log_warn(kTarget, "link removido da pasta de dados", {{"path", path.string()}});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_subdir(dir_fd, name);
      if (!sub) return std::unexpected(sub.error());
      if (::fchown(sub->get(), kRoot, static_cast<gid_t>(-1)) != 0) return security_error(path);
      if (::fchmod(sub->get(), 0700) != 0) return security_error(path);
      if (auto done = reset_tree(sub->get(), path); !done) return done;
      continue;
    }
    // Staged executables must stay runnable by their owner.
    const mode_t mode = (st.st_mode & S_IXUSR) != 0 ? 0700 : 0600;
    if (::fchownat(dir_fd, name.c_str(), kRoot, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) {
      return security_error(path);
    }
    // With AT_SYMLINK_NOFOLLOW a link swapped in meanwhile fails instead of being followed.
    if (::fchmodat(dir_fd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
      return security_error(path);
    }
  }
  return {};
}

}  // namespace

std::expected<void, IoError> harden_data_dir(const std::filesystem::path& folder) {
  // O_NOFOLLOW: a data folder that is itself a link is refused, not followed.
  detail::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return security_error(folder);

  struct stat st {};
  const bool trusted_owner = ::fstat(dir.get(), &st) == 0 && st.st_uid == kRoot;
  const bool owner_set = ::fchown(dir.get(), kRoot, static_cast<gid_t>(-1)) == 0;
  if (::fchmod(dir.get(), 0700) != 0) return security_error(folder);
  if (!owner_set) return {};

  if (!trusted_owner) {
    if (auto removed = remove_contents(dir.get()); !removed) return removed;
    detail::log_warn(kTarget, "pasta de dados criada por usuário comum: conteúdo descartado",
                     {{"dir", folder.string()}});
  }
  return reset_tree(dir.get(), folder);
}

}  // namespace ovra::infrastructure
