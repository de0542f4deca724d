#include "ovra/infrastructure/platform/access_control.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "ovra/infrastructure/platform/paths.hpp"
#include "platform/access_control_detail.hpp"
#include "platform/file_io.hpp"
#include "platform/warn.hpp"

namespace ovra::infrastructure {

using domain::IoError;
using domain::IoErrorKind;

namespace {

using detail::UniqueFd;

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
  auto dir = detail::open_dir_at(dir_fd);
  if (!dir) return std::unexpected(dir.error());
  return detail::read_names(*dir);
}

[[nodiscard]] std::expected<detail::UniqueFd, IoError> open_subdir(int dir_fd,
                                                                   const std::string& name) {
  detail::UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return os_error();
  return fd;
}

// Removes everything inside the folder open at `dir_fd` except the names in `keep`; links go
// as entries, never followed.
[[nodiscard]] std::expected<void, IoError> remove_contents(int dir_fd, std::string_view keep = {}) {
  auto names = list_names(dir_fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    if (name == keep) continue;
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

// Gives every entry below the folder to root with private modes and removes the links. An
// entry that vanishes meanwhile (a store's temporary file renamed into place) is passed over.
[[nodiscard]] std::expected<void, IoError> reset_tree(int dir_fd,
                                                      const std::filesystem::path& dir_path) {
  auto names = list_names(dir_fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const std::filesystem::path path = dir_path / name;
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return os_error();
    }
    if (S_ISLNK(st.st_mode)) {
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
        if (errno == ENOENT) continue;
        return os_error();
      }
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
      if (errno == ENOENT) continue;
      return security_error(path);
    }
    // With AT_SYMLINK_NOFOLLOW a link swapped in meanwhile fails instead of being followed.
    if (::fchmodat(dir_fd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return security_error(path);
    }
  }
  return {};
}

// The folder `folder` describes is the default data folder itself (never a link to it).
bool is_default_data_dir(const struct stat& folder) {
  struct stat st {};
  return ::lstat(default_data_dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == folder.st_dev && st.st_ino == folder.st_ino;
}

// The agent's mark in a folder it made: a plain file (no link, no second name) that only root
// or the agent's own account could have put there.
bool carries_agent_mark(int dir_fd) {
  struct stat st {};
  if (::fstatat(dir_fd, kDataDirMarker, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         (st.st_uid == kRoot || st.st_uid == ::geteuid());
}

}  // namespace

std::expected<void, IoError> detail::create_data_dir(const std::filesystem::path& given,
                                                     const std::function<void()>& after_mkdir) {
  // "…/Ovra/" names the folder "…/Ovra".
  const std::filesystem::path folder = given.has_filename() ? given : given.parent_path();
  std::filesystem::path parent = folder.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));

  // Every step below goes through descriptors: whoever may write in the parent cannot swap the
  // new folder for theirs, or for a link, between its creation and its mark.
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return os_error();
  const std::string name = folder.filename().string();
  if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0) {
    const int err = errno;
    // A folder that was there already is used as it is, and never marked.
    if (err == EEXIST && std::filesystem::is_directory(folder, ec)) return {};
    return std::unexpected(IoError::from_errno(err));
  }
  if (after_mkdir) after_mkdir();

  UniqueFd dir(
      ::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return security_error(folder);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return security_error(folder);
  auto names = list_names(dir.get());
  if (!names) return std::unexpected(names.error());
  if (st.st_uid != ::geteuid() || !names->empty()) {
    return std::unexpected(IoError::make(
        IoErrorKind::PermissionDenied,
        fmt::format("pasta de dados trocada durante a criação: {}", folder.string())));
  }
  UniqueFd marker(::openat(dir.get(), kDataDirMarker,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marker || ::fsync(marker.get()) != 0 || marker.close() != 0) {
    const int err = errno;
    // Unmarked, the folder would be refused by every later lock-down: take the empty folder
    // away again so that the next start can make and mark it.
    ::unlinkat(dir.get(), kDataDirMarker, 0);
    ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
    return std::unexpected(IoError::from_errno(err));
  }
  ::fsync(dir.get());
  ::fsync(parent_fd.get());
  return {};
}

std::expected<void, IoError> create_data_dir(const std::filesystem::path& folder) {
  return detail::create_data_dir(folder, {});
}

std::expected<void, IoError> harden_data_dir(const std::filesystem::path& folder) {
  // O_NOFOLLOW: a data folder that is itself a link is refused, not followed.
  detail::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return security_error(folder);

  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return security_error(folder);
  // Emptying, re-owning and re-moding are for the agent's own folders only: a data_dir naming a
  // home folder or /etc must never lose its contents or its owners.
  // A mark counts only in a folder that root or the agent's own account owns: anyone can move a
  // file root left behind into a folder of their own.
  const bool marked =
      carries_agent_mark(dir.get()) && (st.st_uid == kRoot || st.st_uid == ::geteuid());
  if (!marked && !is_default_data_dir(st)) {
    return std::unexpected(IoError::make(
        IoErrorKind::PermissionDenied,
        fmt::format("pasta de dados recusada: {} não é a pasta padrão nem foi criada pelo agente",
                    folder.string())));
  }

  const bool trusted_owner = st.st_uid == kRoot;
  const bool owner_set = ::fchown(dir.get(), kRoot, static_cast<gid_t>(-1)) == 0;
  if (::fchmod(dir.get(), 0700) != 0) return security_error(folder);
  if (!owner_set) return {};

  // Only the default folder can get here owned by an ordinary user.
  if (!trusted_owner) {
    if (auto removed = remove_contents(dir.get(), marked ? kDataDirMarker : ""); !removed) {
      return removed;
    }
    detail::log_warn(kTarget, "pasta de dados criada por usuário comum: conteúdo descartado",
                     {{"dir", folder.string()}});
  }
  return reset_tree(dir.get(), folder);
}

}  // namespace ovra::infrastructure
