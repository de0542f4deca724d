#pragma once

// Child processes of the desktop program: started by path with an argument list (never a
// shell), without a terminal, standard input from a given text or the null device, both outputs
// piped, in a process group of their own that is killed when the handle is dropped.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ovra/domain/os_error.hpp"
#include "ovra/process/child.hpp"

namespace ovra::desktop {

struct Command {
  std::filesystem::path program;  // a bare name is looked up on PATH
  std::vector<std::string> args;
  friend bool operator==(const Command&, const Command&) = default;
};

using domain::os_error_text;

struct ProcessOutput;

class ChildProcess {
 public:
  // `input` (at most 4 KiB) is what the child reads on its standard input before its end.
  static std::expected<ChildProcess, std::string> start(const Command& command,
                                                        std::optional<std::string> input = {});
  // The child's standard input is a pipe we hold open until `close_input` (or the end of this
  // object): a child we may not kill (one that became root) is told to stop by its end of file.
  static std::expected<ChildProcess, std::string> start_with_input_pipe(const Command& command);
  // Dropping it kills and reaps a child still running (one that may not be killed is left to
  // the shared reaper).

  [[nodiscard]] pid_t pid() const noexcept { return child_.pid(); }
  // The read ends of its outputs; -1 once taken. The caller closes what it takes.
  [[nodiscard]] int take_stdout() noexcept;
  [[nodiscard]] int take_stderr() noexcept;
  // Closes our end of a piped standard input; the child reads its end of file.
  void close_input() noexcept;
  // SIGKILL to its group; false when that was not allowed (a child that became root through
  // pkexec) or it has been reaped.
  bool kill() noexcept;
  // Leaves it to the one reaper thread, for a child that cannot be killed and must not be waited
  // for.
  void reap_in_background() noexcept;
  // Waits for its end: the exit status, or -1 when a signal ended it.
  std::expected<int, std::string> wait();

 private:
  friend std::expected<ProcessOutput, std::string> run_process(const Command&,
                                                               std::optional<std::string>, int);
  explicit ChildProcess(process::Child child) : child_(std::move(child)) {}
  static std::expected<ChildProcess, std::string> start_with(const Command& command,
                                                             std::optional<std::string> input,
                                                             bool input_pipe);

  process::Child child_;
};

struct ProcessOutput {
  int status = -1;  // exit status; -1 when a signal ended it
  std::string out;
  std::string err;
};

// Starts `command` and reads both outputs to their end while waiting for it. Anything readable
// on `stop_fd` (when given) ends the wait at once: the child is killed, or, when it may not be
// (it became root), left to end by itself; the result is then an error.
[[nodiscard]] std::expected<ProcessOutput, std::string> run_process(
    const Command& command, std::optional<std::string> input = {}, int stop_fd = -1);

// Starts `command` with its outputs on the null device, not waited for, in a session of its own.
[[nodiscard]] std::expected<void, std::string> start_detached(const Command& command);

// The running program file (/proc/self/exe).
[[nodiscard]] std::optional<std::filesystem::path> own_executable();

}  // namespace ovra::desktop
