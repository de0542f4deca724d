#pragma once

// Where the events of ovra::log go for one process: standard output and/or the daily file
// "ovra-agent.log.YYYY-MM-DD" (UTC date) in a logs folder, written by a background thread.
// Set up at most once per process; the level can be changed while the agent runs.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ovra::infrastructure {

// Keeps the background file writer running. Dropping it writes out the queued lines and ends
// the writer; the console output, if any, stays. Empty when no file output was set up.
class LogGuard {
 public:
  LogGuard() noexcept;
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

  bool has_file_output() const noexcept;
  // Returns once every line logged before the call is in the file.
  void flush();

  struct Writer;

 private:
  friend LogGuard init_logging(std::string_view, const std::optional<std::filesystem::path>&, bool);
  explicit LogGuard(std::shared_ptr<Writer> writer) noexcept;
  std::shared_ptr<Writer> writer_;
};

// Sets up logging at `level` (a filter directive list; "info" when it is not one), with the daily
// file in `log_folder` when given (created with its parents; when that or the file fails there is
// no file output and nothing is said), and the console when `console`. Only the first call of a
// process installs anything; later calls return an empty guard and change nothing.
LogGuard init_logging(std::string_view level,
                      const std::optional<std::filesystem::path>& log_folder, bool console);

// The set-ups of the commands.
// `run`: the file and, unless running as the service, the console.
LogGuard init_run_logging(std::string_view level, const std::filesystem::path& logs_dir,
                          bool service);
// `printers`, `test`, `update`, `doctor`, `pair`: the console only.
LogGuard init_console_logging(std::string_view level);
// `update-apply`: "info" to the `logs` folder below the data folder, no console.
LogGuard init_update_apply_logging(const std::filesystem::path& data_dir);

// Swaps the level of every output from the next event on; "info" when the text is not a filter.
// Does nothing before init_logging has installed logging.
void set_log_level(std::string_view level);

// Before the process exits: writes out and ends a file writer whose guard was not dropped, and
// releases the logging backend. Events logged afterwards reach the console only.
void shutdown_logging();

// "ovra-agent.log." followed by the UTC date of `time`, "ovra-agent.log.2024-03-09".
std::string log_file_name(std::chrono::system_clock::time_point time);

}  // namespace ovra::infrastructure
