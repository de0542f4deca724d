#include "ovra/process/child.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace ovra::process {

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

constexpr std::size_t kMaxInputText = 4096;

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::expected<std::array<Fd, 2>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::array<Fd, 2>{Fd(fds[0]), Fd(fds[1])};
}

// The program a bare name stands for on PATH, as a shell would find it.
std::expected<std::filesystem::path, int> on_path(const Command& command) {
  if (!command.search_path || command.program.has_parent_path()) return command.program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  int found = ENOENT;
  while (true) {
    const auto end = dirs.find(':');
    const std::string_view dir = dirs.substr(0, end);
    const std::filesystem::path candidate =
        std::filesystem::path(dir.empty() ? "." : std::string(dir)) / command.program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
      found = EACCES;
    }
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return std::unexpected(found);
}

// The null-terminated pointer arrays exec takes, made before a spawn or a fork so that nothing
// is allocated between fork and exec.
class ExecArrays {
 public:
  // `program`: the file to run; the first argument is the program as the command names it.
  ExecArrays(const Command& command, const std::filesystem::path& program)
      : path_(program.string()), name_(command.program.string()) {
    argv_.reserve(command.args.size() + 2);
    argv_.push_back(const_cast<char*>(name_.c_str()));
    for (const std::string& arg : command.args) argv_.push_back(const_cast<char*>(arg.c_str()));
    argv_.push_back(nullptr);
    envp_.reserve(command.env.entries().size() + 1);
    for (const std::string& entry : command.env.entries()) {
      envp_.push_back(const_cast<char*>(entry.c_str()));
    }
    envp_.push_back(nullptr);
  }
  const char* path() const { return path_.c_str(); }
  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::string path_;
  std::string name_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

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

  // Default signal handling and an empty mask whatever the parent set for itself.
  int set_group(Group group) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    const short own = group == Group::Own ? POSIX_SPAWN_SETPGROUP : POSIX_SPAWN_SETSID;
    const auto flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | own);
    if (int rc = posix_spawnattr_setflags(&attr_, flags); rc != 0) return rc;
    if (int rc = posix_spawnattr_setpgroup(&attr_, 0); rc != 0) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &all); rc != 0) return rc;
    return posix_spawnattr_setsigmask(&attr_, &none);
  }
  // `fd` onto `target`, or the null device when `fd` is -1.
  int stream(int fd, int target) {
    if (fd >= 0) return posix_spawn_file_actions_adddup2(&actions_, fd, target);
    return posix_spawn_file_actions_addopen(&actions_, target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  int file(const std::filesystem::path& path, int target) {
    return posix_spawn_file_actions_addopen(&actions_, target, path.c_str(),
                                            O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // `fd` onto descriptor 3; a descriptor already 3 loses its close-on-exec flag.
  int fourth(int fd) { return posix_spawn_file_actions_adddup2(&actions_, fd, 3); }
  std::expected<pid_t, int> start(const ExecArrays& exec, bool search_path, int first_closed) {
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed); rc != 0) {
      return std::unexpected(rc);
    }
    pid_t pid = 0;
    const int rc =
        search_path ? posix_spawnp(&pid, exec.path(), &actions_, &attr_, exec.argv(), exec.envp())
                    : posix_spawn(&pid, exec.path(), &actions_, &attr_, exec.argv(), exec.envp());
    if (rc != 0) return std::unexpected(rc);
    return pid;
  }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// Marks every descriptor from `first` close-on-exec, `keep` excepted where the kernel cannot.
void close_at_exec_from(int first, int keep) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = first; fd < 65536; ++fd) {
      if (fd != keep) ::close(fd);
    }
  }
}

// Waits for the errno a forked child writes before its exec fails; 0 once it ran the program
// (the pipe closed at exec).
int exec_report(Fd& report) {
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// Standard descriptors for a child started by fork: a descriptor of ours, an output file, or the
// null device.
struct ForkStreams {
  std::array<int, 3> fds{-1, -1, -1};
  std::array<const char*, 3> files{nullptr, nullptr, nullptr};
  int fourth = -1;
};

// Starts a child by fork and exec with what posix_spawn cannot set up (a parent-death signal).
// Everything is made before the fork: the child only makes async-signal-safe calls.
std::expected<pid_t, int> fork_exec(const Command& command, const ExecArrays& exec,
                                    const ForkStreams& streams) {
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    // Above 3, so that placing the fourth descriptor cannot close it.
    const int out = ::fcntl((*report)[1].get(), F_DUPFD_CLOEXEC, 4);
    auto fail = [out](int err) {
      if (out >= 0) (void)!::write(out, &err, sizeof err);
      ::_exit(127);
    };
    if (out < 0) fail(errno);
    if ((command.group == Group::Own ? ::setpgid(0, 0) : ::setsid()) < 0) fail(errno);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, command.parent_death_signal) != 0) fail(errno);
    // The parent may have gone before the signal was asked for.
    if (::getppid() != parent) fail(ESRCH);
    const auto place = [&](int fd, int target) {
      if (fd == target) {
        if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
      } else if (::dup2(fd, target) < 0) {
        fail(errno);
      }
    };
    for (int target = 0; target < 3; ++target) {
      const auto k = static_cast<std::size_t>(target);
      int fd = streams.fds[k];
      if (fd < 0) {
        fd = streams.files[k] != nullptr
                 ? ::open(streams.files[k], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)
                 : ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) fail(errno);
      }
      place(fd, target);
    }
    if (streams.fourth >= 0) place(streams.fourth, 3);
    close_at_exec_from(streams.fourth >= 0 ? 4 : 3, out);
    ::execve(exec.path(), exec.argv(), exec.envp());
    fail(errno);
  }
  (*report)[1].reset();
  if (const int err = exec_report((*report)[0]); err != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}

Status status_of(int wait_status) {
  Status status;
  if (WIFEXITED(wait_status)) status.code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) status.signal = WTERMSIG(wait_status);
  return status;
}

// One thread for every child handed over: it waits on their pidfds and reaps them, so none stays
// a zombie and none keeps a thread of its own.
class Reaper {
 public:
  void add(pid_t pid, Fd pidfd) {
    const std::lock_guard lock(mutex_);
    if (!started_) {
      auto wake = make_pipe();
      if (!wake) return;  // the child stays a zombie until we end; nothing else breaks
      wake_read_ = std::move((*wake)[0]);
      wake_write_ = std::move((*wake)[1]);
      try {
        std::thread([this] { loop(); }).detach();
      } catch (...) {
        return;
      }
      started_ = true;
    }
    children_.push_back({pid, std::move(pidfd)});
    const char byte = 0;
    (void)!::write(wake_write_.get(), &byte, 1);
  }

 private:
  struct Entry {
    pid_t pid;
    Fd pidfd;
  };

  void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      bool without_pidfd = false;
      {
        const std::lock_guard lock(mutex_);
        std::erase_if(children_, [](const Entry& entry) {
          int status = 0;
          return ::waitpid(entry.pid, &status, WNOHANG) != 0;
        });
        fds.assign(1, pollfd{wake_read_.get(), POLLIN, 0});
        for (const Entry& entry : children_) {
          if (entry.pidfd) fds.push_back(pollfd{entry.pidfd.get(), POLLIN, 0});
          without_pidfd = without_pidfd || !entry.pidfd;
        }
      }
      // A child without a pidfd is looked at once a second.
      if (::poll(fds.data(), fds.size(), without_pidfd ? 1000 : -1) > 0 && fds[0].revents != 0) {
        char buffer[64];
        (void)!::read(wake_read_.get(), buffer, sizeof buffer);
      }
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  Fd wake_read_;
  Fd wake_write_;
  std::vector<Entry> children_;
};

// Never destroyed: a child may be handed over while the process ends.
Reaper& reaper() {
  static auto* instance = new Reaper;
  return *instance;
}

void keep_tail(std::string& text, std::size_t limit) {
  if (text.size() > limit) text.erase(0, text.size() - limit);
}

}  // namespace

Environment Environment::inherited(const std::vector<std::string>& set,
                                   const std::function<bool(std::string_view)>& keep,
                                   const std::vector<std::string_view>& withhold) {
  const auto withheld = [&](std::string_view name) {
    return std::ranges::find(withhold, name) != withhold.end();
  };
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.find('=') == std::string_view::npos) continue;
    const std::string_view name = name_of(text);
    if (withheld(name) || (keep && !keep(name))) continue;
    const bool replaced =
        std::ranges::any_of(set, [&](const std::string& own) { return name_of(own) == name; });
    if (!replaced) env.entries_.emplace_back(text);
  }
  for (const std::string& own : set) {
    if (!withheld(name_of(own))) env.entries_.push_back(own);
  }
  return env;
}

std::expected<Child, int> Child::start(const Command& command) {
  Fd in_read;
  Fd in_write;
  if (command.input == Input::Text) {
    // Written whole before the start, so the child's early end can never break the write.
    if (command.input_text.size() > kMaxInputText) return std::unexpected(E2BIG);
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    const auto size = static_cast<ssize_t>(command.input_text.size());
    if (::write((*in)[1].get(), command.input_text.data(), command.input_text.size()) != size) {
      return std::unexpected(errno);
    }
    in_read = std::move((*in)[0]);
  } else if (command.input == Input::Pipe) {
    // Close-on-exec, so no other child keeps the child's input open after we close it.
    auto in = make_pipe();
    if (!in) return std::unexpected(in.error());
    in_read = std::move((*in)[0]);
    in_write = std::move((*in)[1]);
  }
  std::array<Fd, 2> out;
  if (command.out == Output::Pipe) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    out = std::move(*made);
  }
  std::array<Fd, 2> err;
  if (command.err == Output::Pipe) {
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    err = std::move(*made);
  }

  if (command.fd3 >= 0 && command.fd3 < 3) return std::unexpected(EBADF);
  std::expected<pid_t, int> pid;
  if (command.parent_death_signal != 0) {
    const auto program = on_path(command);
    if (!program) return std::unexpected(program.error());
    const ExecArrays exec(command, *program);
    ForkStreams streams;
    streams.fds = {in_read.get(), out[1].get(), err[1].get()};
    if (command.out == Output::File) streams.files[1] = command.out_file.c_str();
    if (command.err == Output::File) streams.files[2] = command.err_file.c_str();
    streams.fourth = command.fd3;
    pid = fork_exec(command, exec, streams);
  } else {
    SpawnSetup setup;
    int rc = setup.set_group(command.group);
    if (rc == 0) rc = setup.stream(in_read.get(), 0);
    if (rc == 0) {
      rc = command.out == Output::File ? setup.file(command.out_file, 1)
                                       : setup.stream(out[1].get(), 1);
    }
    if (rc == 0) {
      rc = command.err == Output::File ? setup.file(command.err_file, 2)
                                       : setup.stream(err[1].get(), 2);
    }
    if (rc == 0 && command.fd3 >= 0) rc = setup.fourth(command.fd3);
    if (rc != 0) return std::unexpected(rc);
    const ExecArrays exec(command, command.program);
    pid = setup.start(exec, command.search_path && !command.program.has_parent_path(),
                      command.fd3 >= 0 ? 4 : 3);
  }
  if (!pid) return std::unexpected(pid.error());

  Child child;
  child.pid_ = *pid;
  child.pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  child.in_ = std::move(in_write);
  child.out_ = std::move(out[0]);
  child.err_ = std::move(err[0]);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  out_.reset();
  err_.reset();
  in_.reset();
  if (pid_ <= 0) return;
  if (kill_group()) {
    (void)reap();
  } else {
    abandon();
  }
}

bool Child::kill_group() noexcept {
  if (pid_ <= 0) return false;
  // The group first: whatever it started goes with it. A child that left its group (or whose
  // group could not be signalled) is signalled alone.
  return ::kill(-pid_, SIGKILL) == 0 || ::kill(pid_, SIGKILL) == 0;
}

std::expected<std::optional<Status>, int> Child::try_reap() {
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done < 0) {
    const int err = errno;
    pid_ = -1;
    return std::unexpected(err);
  }
  if (done == 0) return std::optional<Status>{};
  pid_ = -1;
  pidfd_.reset();
  return status_of(status);
}

std::expected<Status, int> Child::reap() {
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      const int err = errno;
      pid_ = -1;
      return std::unexpected(err);
    }
  }
  pid_ = -1;
  pidfd_.reset();
  return status_of(status);
}

std::expected<std::optional<Status>, int> Child::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  CollectOptions options;
  options.deadline = deadline;
  options.until_outputs_close = false;
  // Only the end is waited for here: the outputs stay with the child object.
  Fd out = std::move(out_);
  Fd err = std::move(err_);
  auto finished = collect(options);
  out_ = std::move(out);
  err_ = std::move(err);
  if (finished) return finished->status;
  if (finished.error() == ETIMEDOUT) return std::optional<Status>{};
  return std::unexpected(finished.error());
}

void Child::abandon() noexcept {
  if (pid_ <= 0) return;
  try {
    reaper().add(std::exchange(pid_, -1), std::move(pidfd_));
  } catch (...) {
    // Without room to list it the child stays a zombie until we end; nothing else breaks.
  }
}

std::expected<Finished, int> Child::collect(const CollectOptions& options) {
  if (pid_ <= 0) return std::unexpected(ECHILD);
  Finished finished;
  std::array<pollfd, 4> fds{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0},
                            pollfd{pidfd_.get(), POLLIN, 0}, pollfd{options.stop_fd, POLLIN, 0}};
  const std::array<std::string*, 2> sinks{&finished.out, &finished.err};
  const std::array<std::size_t, 2> limits{options.out_limit, options.err_limit};
  int open = (out_ ? 1 : 0) + (err_ ? 1 : 0);
  bool ended = false;
  char buffer[8192];
  // Reads what one poll found; true when something was read.
  const auto read_ready = [&] {
    bool read_any = false;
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
      keep_tail(*sinks[i], limits[i]);
      read_any = true;
    }
    return read_any;
  };
  // Without a pidfd the end shows as the outputs closing, or by looking now and then.
  const bool look_for_end = !pidfd_;
  while (options.until_outputs_close ? (open > 0 || !ended) : !ended) {
    if (look_for_end && (open == 0 || !options.until_outputs_close)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG | WNOWAIT) == pid_) {
        ended = true;
        continue;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= options.deadline) return std::unexpected(ETIMEDOUT);
    std::int64_t wait_ms = 60'000;
    if (options.deadline != std::chrono::steady_clock::time_point::max()) {
      wait_ms = std::min<std::int64_t>(
          wait_ms, std::chrono::ceil<std::chrono::milliseconds>(options.deadline - now).count());
    }
    if (look_for_end && open == 0) wait_ms = std::min<std::int64_t>(wait_ms, 10);
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (fds[3].fd >= 0 && fds[3].revents != 0) return std::unexpected(ECANCELED);
    read_ready();
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ended = true;
      fds[2].fd = -1;
    }
  }
  if (!options.until_outputs_close) {
    // Whatever the pipes hold now; a writer the child left behind is not waited for.
    for (auto& fd : fds) fd.revents = 0;
    fds[2].fd = -1;
    fds[3].fd = -1;
    while (open > 0 && ::poll(fds.data(), 2, 0) > 0 && read_ready()) {
    }
  }
  if (options.reap) {
    auto status = reap();
    if (!status) return std::unexpected(status.error());
    finished.status = *status;
  }
  return finished;
}

std::expected<void, int> start_detached(const Command& command) {
  // Everything the children need is made before the fork: between fork and exec they only make
  // async-signal-safe calls (other threads may hold locks).
  const auto program = on_path(command);
  if (!program) return std::unexpected(program.error());
  const ExecArrays exec(command, *program);
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());
  sigset_t none;
  sigemptyset(&none);

  const pid_t child = ::fork();
  if (child < 0) return std::unexpected(errno);
  if (child == 0) {
    const int out = (*report)[1].get();
    auto fail = [out](int err) {
      (void)!::write(out, &err, sizeof err);
      ::_exit(127);
    };
    if (::setsid() < 0) fail(errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) fail(errno);
    if (grandchild > 0) ::_exit(0);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) fail(errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(null, fd) < 0) fail(errno);
    }
    // Nothing else of ours goes along; the report pipe closes at exec.
    close_at_exec_from(3, out);
    ::execve(exec.path(), exec.argv(), exec.envp());
    fail(errno);
  }
  (*report)[1].reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  if (const int err = exec_report((*report)[0]); err != 0) return std::unexpected(err);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(ECHILD);
  return {};
}

std::expected<Finished, int> run(const Command& command, const CollectOptions& options) {
  auto child = Child::start(command);
  if (!child) return std::unexpected(child.error());
  auto finished = child->collect(options);
  if (!finished) {
    // The group goes down now; one that may not be killed is left to the reaper.
    if (child->kill_group()) {
      (void)child->reap();
    } else {
      child->abandon();
    }
  }
  return finished;
}

}  // namespace ovra::process
