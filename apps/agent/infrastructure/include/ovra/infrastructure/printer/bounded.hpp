#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure::printer {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  // NAME=value entries of the child's environment; one given here replaces the agent's.
  std::vector<std::string> env;
  // Variables of the agent's own environment the child also gets, by name; a name ending in "*"
  // stands for every variable that begins with what precedes it. Nothing else is passed on: the
  // agent's environment holds secrets (proxy credentials; the station token never goes along).
  std::vector<std::string> inherit;
};

struct ExitStatus {
  int code = 0;    // exit code, when the program exited
  int signal = 0;  // the signal that ended it, else 0
  // The end (at most kKeptErrorOutput bytes) of what the program wrote on standard error, when
  // run_bounded was asked to keep it.
  std::string error_output;
  bool success() const { return signal == 0 && code == 0; }
  // "exit code: N", or "signal: N" for a program ended by a signal.
  std::string to_string() const;
};

// Whether an environment variable named `name` is passed on under `inherit` (see Command).
bool inherited(std::string_view name, const std::vector<std::string>& inherit);

inline constexpr std::size_t kKeptErrorOutput = 4096;

// Runs the program with standard input, output and error on /dev/null (standard error into
// ExitStatus::error_output with `keep_error_output`), in its own process group, with only those
// three descriptors open, and no shell. Past the limit the whole group is killed
// and the error is of kind TimedOut, "não terminou em {} s".
[[nodiscard]] std::expected<ExitStatus, domain::IoError> run_bounded(
    const Command& command, std::chrono::milliseconds limit, bool keep_error_output = false);

// Kills (SIGKILL) the process group of every program run_bounded is running now, for a process
// about to end without waiting for them: a print program left running would go on submitting
// a job that the next start prints again. Each run_bounded still reaps its own child.
void kill_running_groups();

}  // namespace ovra::infrastructure::printer
