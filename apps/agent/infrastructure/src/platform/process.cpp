#include "ovra/infrastructure/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/argv.hpp"
#include "platform/child_env.hpp"
#include "platform/unique_fd.hpp"

namespace ovra::infrastructure {

using detail::Argv;
using detail::UniqueFd;
using domain::IoError;

std::string ProgramRun::status_text() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit code: " + std::to_string(code);
}

std::optional<std::string> key_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return trimmed_output(line.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string trimmed_output(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

namespace {

class Spawn {
 public:
  Spawn() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~Spawn() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  // Default signal handling and an empty mask whatever the agent set for itself; `extra` adds
  // POSIX_SPAWN_SETSID and the like.
  int set_flags(short extra) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    const auto flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra);
    if (int rc = posix_spawnattr_setflags(&attr_, flags); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    return posix_spawnattr_setsigmask(&attr_, &none);
  }
  int dup_to(int fd, int target) { return posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  int open_null(int target, int mode) {
    return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", mode, 0);
  }

  std::expected<pid_t, IoError> start(const std::filesystem::path& program,
                                      const std::vector<std::string>& args,
                                      const detail::ChildEnvironment& env) {
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) {
      return std::unexpected(IoError::from_errno(rc));
    }
    const Argv argv(program, args);
    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, argv.path(), &actions_, &attr_, argv.data(), env.data());
        rc != 0) {
      return std::unexpected(IoError::from_errno(rc));
    }
    return pid;
  }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

std::expected<std::array<UniqueFd, 2>, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  return std::array<UniqueFd, 2>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string duration_text(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

// Reads both pipes to their end, whichever the program fills first, so neither can block it, and
// reaps the program. Without a pidfd the program is reaped once both pipes have closed.
// Returns false when `deadline` passed first.
std::expected<bool, IoError> collect(pid_t pid, UniqueFd out_fd, UniqueFd err_fd, UniqueFd pid_fd,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::string& out, std::string& err, int& status) {
  std::array<pollfd, 3> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0},
                            pollfd{pid_fd.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open = 2;
  bool reaped = false;
  char buffer[4096];
  while (open > 0 || (!reaped && pid_fd)) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
      if (done == pid) {
        reaped = true;
        fds[2].fd = -1;
      }
    }
  }
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
  }
  return true;
}

}  // namespace

std::expected<ProgramRun, IoError> run_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds time_limit,
                                               const std::vector<std::string>& set_env) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  Spawn spawn;
  // A group of its own, so that on time-out whatever it started goes down with it.
  if (int rc = spawn.set_flags(POSIX_SPAWN_SETPGROUP); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }
  if (int rc = spawn.open_null(0, O_RDONLY); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }
  if (int rc = spawn.dup_to((*out_pipe)[1].get(), 1); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }
  if (int rc = spawn.dup_to((*err_pipe)[1].get(), 2); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }
  const detail::ChildEnvironment env(set_env);
  auto pid = spawn.start(program, args, env);
  if (!pid) return std::unexpected(pid.error());
  (*out_pipe)[1].reset();
  (*err_pipe)[1].reset();
  UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

  ProgramRun result;
  int status = 0;
  auto collected = collect(*pid, std::move((*out_pipe)[0]), std::move((*err_pipe)[0]),
                           std::move(pid_fd), deadline, result.out, result.err, status);
  if (!collected || !*collected) {
    ::kill(-*pid, SIGKILL);
    // The group leader may have been reaped already; then there is nothing left to wait for.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!collected) return std::unexpected(collected.error());
    return std::unexpected(
        IoError::make(domain::IoErrorKind::TimedOut,
                      program.string() + " não terminou em " + duration_text(time_limit)));
  }
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::expected<void, IoError> spawn_detached(const std::filesystem::path& program) {
  Spawn spawn;
  if (int rc = spawn.set_flags(POSIX_SPAWN_SETSID); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }
  for (int fd : {0, 1, 2}) {
    if (int rc = spawn.open_null(fd, fd == 0 ? O_RDONLY : O_WRONLY); rc != 0) {
      return std::unexpected(IoError::from_errno(rc));
    }
  }
  const detail::ChildEnvironment env;
  auto pid = spawn.start(program, {}, env);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

std::expected<std::filesystem::path, IoError> current_exe() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return exe;
}

}  // namespace ovra::infrastructure
