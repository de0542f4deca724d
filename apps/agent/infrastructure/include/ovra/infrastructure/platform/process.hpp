#pragma once

// Outside programs run by absolute path with an argument list: never a shell, only the three
// standard descriptors inherited, default signal handling. No program the agent starts, by these
// or any other means, gets the station token in its environment.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/domain/io_error.hpp"

namespace ovra::infrastructure {

struct ProgramRun {
  int code = 0;    // exit code, when the program exited
  int signal = 0;  // the signal that ended it, else 0
  std::string out;
  std::string err;
  bool success() const { return signal == 0 && code == 0; }
  // "exit code: N", or "signal: N".
  std::string status_text() const;
};

// An outside program's output without the white space around it.
std::string trimmed_output(std::string_view text);
// The value of `key` in "Key=Value" lines (systemctl show, loginctl show-*), trimmed; nothing
// when no line names it.
std::optional<std::string> key_value(std::string_view text, std::string_view key);

inline constexpr std::chrono::milliseconds kProgramTimeLimit{30'000};

// Runs `program` with `args` (without the program name), standard input empty and both output
// streams captured, in a process group of its own, and waits for it to end and for its output
// streams to close. When that takes longer than `time_limit` the whole group is killed and the
// error (TimedOut) names the program and the limit. `set_env` ("NAME=value" entries) replaces or
// adds those variables in the program's copy of the agent's environment.
std::expected<ProgramRun, domain::IoError> run_program(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::chrono::milliseconds time_limit = kProgramTimeLimit,
    const std::vector<std::string>& set_env = {});

// Starts `program` without arguments in a session of its own, with the standard streams on
// /dev/null, and does not wait for it.
std::expected<void, domain::IoError> spawn_detached(const std::filesystem::path& program);

// Seam for the commands that run outside programs; tests record the calls.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual std::expected<ProgramRun, domain::IoError> run(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) = 0;
};

class SystemCommandRunner final : public CommandRunner {
 public:
  std::expected<ProgramRun, domain::IoError> run(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) override {
    return run_program(program, args);
  }
};

// The running program file, from /proc/self/exe.
std::expected<std::filesystem::path, domain::IoError> current_exe();

}  // namespace ovra::infrastructure
