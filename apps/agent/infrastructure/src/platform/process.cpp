/*
 * Runs outside programs for the agent and reads what they print. run_program starts the program
 * with a filtered environment, in its own process group, with stdout and stderr piped, and waits
 * up to a deadline. An ETIMEDOUT from the run becomes a TimedOut error that names the program and
 * the limit. A nonzero exit is returned as a ProgramRun, not an error. key_value and
 * trimmed_output pull "key=value" lines out of the captured text. spawn_detached starts a program
 * without waiting for it. current_exe resolves /proc/self/exe.
 */
#include "ovra/infrastructure/platform/process.hpp"

#include <cerrno>
#include <chrono>

#include "ovra/process/child.hpp"
#include "platform/child_env.hpp"

namespace ovra::infrastructure {

using domain::IoError;

std::string ProgramRun::status_text() const {
  // A nonzero signal wins over the code, because the code says nothing when the program was
  // killed.
  if (signal != 0) return "signal: " + std::to_string(signal);
  return "exit code: " + std::to_string(code);
}

std::optional<std::string> key_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The size check keeps line[key.size()] in range and skips a bare key. Key "A" matches "A= v
    // \r" and gives "v", but not "AB=1".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return trimmed_output(line.substr(key.size() + 1));
    }
    // The last line may have no newline; once it is checked, the scan ends.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string trimmed_output(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text made only of spaces, tabs and line ends gives an empty string.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

namespace {

std::string duration_text(std::chrono::milliseconds span) {
  // Whole seconds print as seconds: 30000 ms gives "30 s", and 1500 ms gives "1500 ms".
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

}  // namespace

std::expected<ProgramRun, IoError> run_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds time_limit,
                                               const std::vector<std::string>& set_env) {
  process::Command command;
  command.program = program;
  command.args = args;
  command.env = detail::child_environment(set_env);
  // A group of its own, so that on time-out whatever it started goes down with it.
  command.group = process::Group::Own;
  command.out = process::Output::Pipe;
  command.err = process::Output::Pipe;
  process::CollectOptions options;
  // The deadline is fixed before the start, so the time spent starting the program counts against
  // the limit.
  options.deadline = std::chrono::steady_clock::now() + time_limit;
  auto finished = process::run(command, options);
  if (!finished) {
    if (finished.error() == ETIMEDOUT) {
      return std::unexpected(
          IoError::make(domain::IoErrorKind::TimedOut,
                        program.string() + " não terminou em " + duration_text(time_limit)));
    }
    return std::unexpected(IoError::from_errno(finished.error()));
  }
  return ProgramRun{finished->status.code, finished->status.signal, std::move(finished->out),
                    std::move(finished->err)};
}

std::expected<void, IoError> spawn_detached(const std::filesystem::path& program) {
  process::Command command;
  command.program = program;
  command.env = detail::child_environment();
  auto started = process::start_detached(command);
  if (!started) return std::unexpected(IoError::from_errno(started.error()));
  return {};
}

std::expected<std::filesystem::path, IoError> current_exe() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return exe;
}

}  // namespace ovra::infrastructure
