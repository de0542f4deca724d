#include "ovra/desktop/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace ovra::desktop {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::expected<std::pair<Fd, Fd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Default signal handling and an empty mask, whatever the GUI set for itself.
  int flags(short extra) {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int rc = posix_spawnattr_setflags(
            &attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra));
        rc != 0) {
      return rc;
    }
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    return posix_spawnattr_setsigmask(&attr_, &none);
  }
  int dup(int fd, int target) { return posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  int null(int target, int mode) {
    return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", mode, 0);
  }
  std::expected<pid_t, std::string> spawn(const Command& command) {
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) {
      return std::unexpected(os_error_text(rc));
    }
    const std::string program = command.program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // A bare name is looked up on PATH, as a shell would, but nothing else of a shell applies.
    const int rc =
        command.program.has_parent_path()
            ? posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ)
            : posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
    if (rc != 0) return std::unexpected(os_error_text(rc));
    return pid;
  }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
};

// Reaped by a thread of its own, so the program never keeps a zombie.
void reap_later(pid_t pid) noexcept {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the child stays a zombie until the program ends; nothing else breaks.
  }
}

}  // namespace

std::string os_error_text(int err) {
  char buffer[256];
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::expected<ChildProcess, std::string> ChildProcess::start(const Command& command,
                                                             std::optional<std::string> input) {
  return start_with(command, std::move(input), false);
}

std::expected<ChildProcess, std::string> ChildProcess::start_with_input_pipe(
    const Command& command) {
  return start_with(command, std::nullopt, true);
}

std::expected<ChildProcess, std::string> ChildProcess::start_with(const Command& command,
                                                                  std::optional<std::string> input,
                                                                  bool input_pipe) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  Fd in_read;
  if (input) {
    // Written whole before the start, so the child's early end can never break the write.
    if (input->size() > 4096) return std::unexpected(os_error_text(E2BIG));
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    if (::write(in->second.fd, input->data(), input->size()) !=
        static_cast<ssize_t>(input->size())) {
      return std::unexpected(os_error_text(errno));
    }
    in_read = std::move(in->first);
  }
  Fd in_write;
  if (input_pipe) {
    // Close-on-exec, so no other child keeps the child's input open after we close it.
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    in_read = std::move(in->first);
    in_write = std::move(in->second);
  }
  SpawnSetup setup;
  int rc = setup.flags(POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = in_read.fd >= 0 ? setup.dup(in_read.fd, 0) : setup.null(0, O_RDONLY);
  if (rc == 0) rc = setup.dup(out->second.fd, 1);
  if (rc == 0) rc = setup.dup(err->second.fd, 2);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  auto pid = setup.spawn(command);
  if (!pid) return std::unexpected(pid.error());
  ChildProcess child(*pid, out->first.release(), err->first.release());
  child.in_ = in_write.release();
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      in_(std::exchange(other.in_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    in_ = std::exchange(other.in_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  if (out_ >= 0) ::close(std::exchange(out_, -1));
  if (err_ >= 0) ::close(std::exchange(err_, -1));
  close_input();
  if (pid_ > 0) {
    kill();
    (void)wait();
  }
}

int ChildProcess::take_stdout() noexcept { return std::exchange(out_, -1); }
int ChildProcess::take_stderr() noexcept { return std::exchange(err_, -1); }

void ChildProcess::close_input() noexcept {
  if (in_ >= 0) ::close(std::exchange(in_, -1));
}

bool ChildProcess::kill() noexcept {
  if (pid_ <= 0) return false;
  // The group first: whatever it started goes with it. A child that left our group (or whose
  // group could not be signalled) is signalled alone.
  return ::kill(-pid_, SIGKILL) == 0 || ::kill(pid_, SIGKILL) == 0;
}

void ChildProcess::reap_in_background() noexcept {
  if (pid_ <= 0) return;
  reap_later(std::exchange(pid_, -1));
}

std::expected<int, std::string> ChildProcess::wait() {
  if (pid_ <= 0) return std::unexpected(os_error_text(ECHILD));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      const int e = errno;
      pid_ = -1;
      return std::unexpected(os_error_text(e));
    }
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<ProcessOutput, std::string> run_process(const Command& command,
                                                      std::optional<std::string> input,
                                                      int stop_fd) {
  auto child = ChildProcess::start(command, std::move(input));
  if (!child) return std::unexpected(child.error());
  Fd out(child->take_stdout());
  Fd err(child->take_stderr());
  ProcessOutput result;
  std::array<pollfd, 3> fds{pollfd{out.fd, POLLIN, 0}, pollfd{err.fd, POLLIN, 0},
                            pollfd{stop_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open = 2;
  char buffer[8192];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      if (child->kill()) {
        (void)child->wait();
      } else {
        child->reap_in_background();
      }
      return std::unexpected(os_error_text(ECANCELED));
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
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

std::expected<void, std::string> start_detached(const Command& command) {
  SpawnSetup setup;
  int rc = setup.flags(POSIX_SPAWN_SETSID);
  if (rc == 0) rc = setup.null(0, O_RDONLY);
  if (rc == 0) rc = setup.null(1, O_WRONLY);
  if (rc == 0) rc = setup.null(2, O_WRONLY);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  auto pid = setup.spawn(command);
  if (!pid) return std::unexpected(pid.error());
  reap_later(*pid);
  return {};
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace ovra::desktop
