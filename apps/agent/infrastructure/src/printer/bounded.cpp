#include "ovra/infrastructure/printer/bounded.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "platform/child_env.hpp"
#include "platform/unique_fd.hpp"

namespace ovra::infrastructure::printer {

using domain::IoError;
using domain::IoErrorKind;

std::string ExitStatus::to_string() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit code: " + std::to_string(code);
}

bool inherited(std::string_view name, const std::vector<std::string>& inherit) {
  return std::any_of(inherit.begin(), inherit.end(), [&](std::string_view allowed) {
    if (allowed.ends_with('*')) {
      allowed.remove_suffix(1);
      return name.starts_with(allowed);
    }
    return name == allowed;
  });
}

namespace {

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // `error_fd`: where the child's standard error goes instead of /dev/null, when not -1.
  int prepare(int error_fd) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    // Own process group, so the time limit can end the program and whatever it started;
    // default signal handling and an empty mask whatever the agent set for itself.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (int rc = posix_spawnattr_setflags(&attr_, flags); rc != 0) return rc;
    if (int rc = posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    for (int fd : {0, 1, 2}) {
      const int mode = fd == 0 ? O_RDONLY : O_WRONLY;
      if (int rc = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", mode, 0); rc != 0) {
        return rc;
      }
    }
    if (error_fd >= 0) {
      if (int rc = posix_spawn_file_actions_adddup2(&actions_, error_fd, 2); rc != 0) return rc;
    }
    return posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// The read end of the pipe that takes the child's standard error, drained without blocking: a
// child that writes much must not stall on a full pipe, and only the end is kept.
class ErrorOutput {
 public:
  explicit ErrorOutput(bool keep) {
    int fds[2];
    if (!keep) return;
    // Only the read end is non-blocking: the child's writes wait for room rather than fail.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = errno;
      return;
    }
    read_ = detail::UniqueFd(fds[0]);
    write_ = detail::UniqueFd(fds[1]);
    if (::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) error_ = errno;
  }
  // The errno of a pipe that was wanted and could not be made, else 0.
  int error() const { return error_; }
  int write_fd() const { return write_ ? write_.get() : -1; }
  void close_write_end() { write_.reset(); }

  // Takes in what the pipe holds now.
  void drain() {
    if (!read_) return;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text_.append(buffer, static_cast<std::size_t>(n));
      if (text_.size() > kKeptErrorOutput) text_.erase(0, text_.size() - kKeptErrorOutput);
    }
  }
  std::string take() { return std::move(text_); }

 private:
  detail::UniqueFd read_;
  detail::UniqueFd write_;
  std::string text_;
  int error_ = 0;
};

// The process groups of the children run_bounded has started and not reaped. A group leaves
// under the lock before its leader is reaped, so its id is never reused while listed here.
class RunningGroups {
 public:
  // Runs `start` (a spawn giving the new group's id, or an errno) and lists its group under one
  // lock: a kill_all can never fall between a child starting and its group being listed.
  template <typename Start>
  int start_listed(Start start, pid_t& pgid) {
    const std::lock_guard lock(mutex_);
    const int rc = start(pgid);
    if (rc == 0) groups_.insert(pgid);
    return rc;
  }
  void remove(pid_t pgid) {
    const std::lock_guard lock(mutex_);
    groups_.erase(pgid);
  }
  // waitpid(WNOHANG) of the leader; a reaped leader's group leaves the list at once.
  pid_t poll(pid_t pgid, int* status) {
    const std::lock_guard lock(mutex_);
    const pid_t done = ::waitpid(pgid, status, WNOHANG);
    if (done == pgid) groups_.erase(pgid);
    return done;
  }
  void kill_all() {
    const std::lock_guard lock(mutex_);
    for (const pid_t pgid : groups_) ::kill(-pgid, SIGKILL);
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> groups_;
};

// Never destroyed: a run may still be under way on another thread while the process exits.
RunningGroups& running_groups() {
  static auto* groups = new RunningGroups;
  return *groups;
}

void kill_and_reap(pid_t pid) {
  running_groups().remove(pid);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<ExitStatus, IoError> run_bounded(const Command& command,
                                               std::chrono::milliseconds limit,
                                               std::chrono::milliseconds poll_interval,
                                               bool keep_error_output) {
  ErrorOutput error_output(keep_error_output);
  if (error_output.error() != 0) return std::unexpected(IoError::from_errno(error_output.error()));
  SpawnSetup setup;
  if (int rc = setup.prepare(error_output.write_fd()); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }

  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const detail::ChildEnvironment env(
      command.env, [&](std::string_view name) { return inherited(name, command.inherit); });

  pid_t pid = 0;
  const int rc = running_groups().start_listed(
      [&](pid_t& started) {
        return posix_spawn(&started, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                           env.data());
      },
      pid);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  error_output.close_write_end();

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = running_groups().poll(pid, &status);
    if (done < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      kill_and_reap(pid);
      return std::unexpected(IoError::from_errno(err));
    }
    error_output.drain();
    if (done == pid) {
      ExitStatus exit;
      if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
      exit.error_output = error_output.take();
      return exit;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap(pid);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      return std::unexpected(
          IoError::make(IoErrorKind::TimedOut, "não terminou em " + std::to_string(secs) + " s"));
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

void kill_running_groups() { running_groups().kill_all(); }

}  // namespace ovra::infrastructure::printer
