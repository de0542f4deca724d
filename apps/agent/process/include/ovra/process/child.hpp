#pragma once

// Child processes: started by path with an argument list (never a shell), default signal handling
// and an empty signal mask, only the three standard descriptors open (and a fourth when asked), an
// environment made from a list, in a process group or a session of their own. Errors are errno
// values.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::process {

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// A child's environment: "NAME=value" entries.
class Environment {
 public:
  // The calling process's own variables that `keep` accepts (every one when it is empty), less
  // those named in `withhold`, then the entries of `set` in place of variables of those names.
  // Withheld names never go along, not even from `set`.
  static Environment inherited(const std::vector<std::string>& set = {},
                               const std::function<bool(std::string_view)>& keep = {},
                               const std::vector<std::string_view>& withhold = {});
  [[nodiscard]] const std::vector<std::string>& entries() const noexcept { return entries_; }

 private:
  std::vector<std::string> entries_;
};

enum class Group {
  Own,      // a process group of its own, killed whole
  Session,  // a session of its own, with no controlling terminal
};

enum class Input {
  Null,  // the null device
  Text,  // `Command::input_text` (at most 4 KiB), then its end
  Pipe,  // a pipe the parent holds until `Child::close_input`
};

enum class Output {
  Null,
  Pipe,
  File,  // `Command::out_file` or `err_file`, made or emptied, readable by the owner only
};

struct Command {
  std::filesystem::path program;  // a bare name is looked up on PATH only with `search_path`
  std::vector<std::string> args;  // without the program name
  Environment env = Environment::inherited();
  Group group = Group::Own;
  Input input = Input::Null;
  std::string input_text;
  Output out = Output::Null;
  Output err = Output::Null;
  std::filesystem::path out_file;
  std::filesystem::path err_file;
  bool search_path = false;
  // A descriptor of ours (above 2) the child also gets, as its descriptor 3: for a program told
  // to report on it (Xvfb -displayfd 3). -1: none.
  int fd3 = -1;
  // The signal the child gets when the thread that started it ends (and so when this process
  // ends, however it ends); 0: none. Such a child is started by fork and exec: posix_spawn
  // cannot set it.
  int parent_death_signal = 0;
};

struct Status {
  int code = 0;    // exit code, when it exited
  int signal = 0;  // the signal that ended it, else 0
  [[nodiscard]] bool success() const noexcept { return signal == 0 && code == 0; }
  friend bool operator==(const Status&, const Status&) = default;
};

struct Finished {
  Status status;
  std::string out;
  std::string err;
};

struct CollectOptions {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Anything readable here ends the wait (the result is ECANCELED).
  int stop_fd = -1;
  // The most of each output kept: its last bytes.
  std::size_t out_limit = std::numeric_limits<std::size_t>::max();
  std::size_t err_limit = std::numeric_limits<std::size_t>::max();
  // Also wait for the piped outputs to close (whatever the child started may hold them); else the
  // wait ends with the child, taking what the pipes hold at that moment.
  bool until_outputs_close = true;
  // Reap the child at the end; else it is left for `reap` (its group id stays reserved).
  bool reap = true;
};

class Child {
 public:
  static std::expected<Child, int> start(const Command& command);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running is killed with its group and reaped; one that may not be killed (it
  // became root) is left to the reaper.
  ~Child();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Readable once the child has ended; -1 where pidfds are missing.
  [[nodiscard]] int pidfd() const noexcept { return pidfd_.get(); }
  [[nodiscard]] Fd take_stdout() noexcept { return std::move(out_); }
  [[nodiscard]] Fd take_stderr() noexcept { return std::move(err_); }
  // Closes our end of a piped standard input: the child reads its end of file.
  void close_input() noexcept { in_.reset(); }

  // SIGKILL to its group, or to the child alone when the group cannot be signalled; false when
  // neither was allowed (it became root) or it has been reaped.
  bool kill_group() noexcept;
  // Its status once ended, without waiting; nothing while it runs. Reaps it.
  std::expected<std::optional<Status>, int> try_reap();
  // Waits for its end and reaps it.
  std::expected<Status, int> reap();
  // Waits for its end until `deadline` (nothing then; it still runs), reaping it.
  std::expected<std::optional<Status>, int> wait_until(
      std::chrono::steady_clock::time_point deadline);
  // Hands a child that must not be waited for (and may not be killed) to the one reaper thread
  // every process shares.
  void abandon() noexcept;

  // Reads the piped outputs while waiting for the end (see CollectOptions). ETIMEDOUT at the
  // deadline, ECANCELED on `stop_fd`: the child then still runs, for the caller to kill or
  // abandon. A status of a child not reaped (`reap` false) is read with `reap`.
  std::expected<Finished, int> collect(const CollectOptions& options);

 private:
  Child() = default;
  void release() noexcept;

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd in_;
  Fd out_;
  Fd err_;
};

// Starts the program in a session of its own, not a child of ours (its parent ends at once), with
// the standard streams on the null device. An error when it could not be started.
std::expected<void, int> start_detached(const Command& command);

// Runs `command` (its piped outputs captured) to its end or `options.deadline`; at the deadline
// or on the stop descriptor the whole group is killed (a child that may not be killed is
// abandoned) and the error is ETIMEDOUT or ECANCELED.
std::expected<Finished, int> run(const Command& command, const CollectOptions& options = {});

}  // namespace ovra::process
