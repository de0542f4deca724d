#include "ovra/infrastructure/printer/bounded.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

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

  int prepare() {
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

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::expected<ExitStatus, IoError> run_bounded(const Command& command,
                                               std::chrono::milliseconds limit,
                                               std::chrono::milliseconds poll_interval) {
  SpawnSetup setup;
  if (int rc = setup.prepare(); rc != 0) return std::unexpected(IoError::from_errno(rc));

  const std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (const std::string& entry : command.env) envp.push_back(const_cast<char*>(entry.c_str()));
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || !inherited(entry.substr(0, eq), command.inherit)) continue;
    const std::string_view name = entry.substr(0, eq + 1);
    const bool replaced =
        std::any_of(command.env.begin(), command.env.end(),
                    [&](const std::string& own) { return own.starts_with(name); });
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                           envp.data());
      rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      kill_and_reap(pid);
      return std::unexpected(IoError::from_errno(err));
    }
    if (done == pid) {
      if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
      if (WIFSIGNALED(status)) return ExitStatus{0, WTERMSIG(status)};
      return ExitStatus{0, 0};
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

}  // namespace ovra::infrastructure::printer
