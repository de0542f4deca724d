/*
 * Wraps a lower-level process layer so the desktop app can start helper programs, wait for them or
 * hand them off. ChildProcess owns one child: start and start_with_input_pipe both go through
 * start_with, which gives standard input as fixed text, as a pipe or as neither, and always pipes
 * stdout and stderr. run_process starts a child and collects its output until it ends or stop_fd
 * becomes readable. On a stop it kills or abandons the child instead of blocking on it. A child
 * ended by a signal reports -1, and OS errors come back as text.
 */
#include "ovra/desktop/process.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace ovra::desktop {

namespace {

// Started by path, or a bare name looked up on PATH as a shell would, but nothing else of a
// shell applies; the program's own environment goes along.
process::Command launch_of(const Command& command) {
  process::Command launch;
  launch.program = command.program;
  launch.args = command.args;
  // Lets a bare program name resolve through PATH, as the comment above describes.
  launch.search_path = true;
  return launch;
}

}  // namespace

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
  process::Command launch = launch_of(command);
  if (input) {
    launch.input = process::Input::Text;
    launch.input_text = std::move(*input);
  } else if (input_pipe) {
    launch.input = process::Input::Pipe;
  }
  launch.out = process::Output::Pipe;
  launch.err = process::Output::Pipe;
  auto child = process::Child::start(launch);
  if (!child) return std::unexpected(os_error_text(child.error()));
  return ChildProcess(std::move(*child));
}

// release() hands the raw descriptor over, so closing it becomes the caller's job.
int ChildProcess::take_stdout() noexcept { return child_.take_stdout().release(); }
int ChildProcess::take_stderr() noexcept { return child_.take_stderr().release(); }
void ChildProcess::close_input() noexcept { child_.close_input(); }
// Kills the child's whole group; false when that is not allowed, and callers then abandon the
// child instead of waiting.
bool ChildProcess::kill() noexcept { return child_.kill_group(); }
void ChildProcess::reap_in_background() noexcept { child_.abandon(); }

std::expected<int, std::string> ChildProcess::wait() {
  auto status = child_.reap();
  if (!status) return std::unexpected(os_error_text(status.error()));
  // Exit codes are 0 to 255, so -1 marks a signal without clashing with any real code.
  return status->signal != 0 ? -1 : status->code;
}

std::expected<ProcessOutput, std::string> run_process(const Command& command,
                                                      std::optional<std::string> input,
                                                      int stop_fd) {
  auto child = ChildProcess::start(command, std::move(input));
  if (!child) return std::unexpected(child.error());
  process::CollectOptions options;
  options.stop_fd = stop_fd;
  // Drains both pipes until the child exits, or fails as soon as stop_fd is readable.
  auto finished = child->child_.collect(options);
  if (!finished) {
    // Stopped (or the wait failed): killed now, or, when that is not allowed, left to end by
    // itself; never waited for.
    if (child->kill()) {
      (void)child->wait();
    } else {
      child->reap_in_background();
    }
    return std::unexpected(os_error_text(finished.error()));
  }
  return ProcessOutput{finished->status.signal != 0 ? -1 : finished->status.code,
                       std::move(finished->out), std::move(finished->err)};
}

std::expected<void, std::string> start_detached(const Command& command) {
  auto started = process::start_detached(launch_of(command));
  if (!started) return std::unexpected(os_error_text(started.error()));
  return {};
}

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  // Linux's /proc link to the running binary; any failure, such as no /proc, gives nullopt.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace ovra::desktop
