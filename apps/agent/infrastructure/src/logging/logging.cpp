/*
 * Installs process-wide logging once. init_logging sets the level filter, adds a console sink and,
 * when a folder is given, a daily file output to the log facade. It returns a LogGuard that owns
 * the file writer; destroying or overwriting that guard removes the file sink and stops its writer
 * thread. shutdown_logging reaches the same writer through a weak pointer in the shared Installed
 * state. set_log_level has an effect only after initialisation, and any later init call returns an
 * empty guard.
 */
#include "ovra/infrastructure/logging.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logging/outputs.hpp"
#include "ovra/runtime/log.hpp"

namespace ovra::infrastructure {

// The file output and its place among the facade's sinks.
struct LogGuard::Writer {
  // Shared with the facade, which holds the same object as a sink.
  std::shared_ptr<logging::FileOutput> output;
  log::SinkId id = 0;

  // The sink is removed from the facade before the output stops, so new events stop arriving
  // before the queue is written out.
  void stop() noexcept {
    log::remove_sink(id);
    output->stop();
  }
};

namespace {

// Process-wide and never cleared: set by the first init_logging, read by set_log_level.
struct Installed {
  std::mutex mutex;
  bool installed = false;
  std::weak_ptr<LogGuard::Writer> writer;  // for shutdown_logging
};

Installed& installed() {
  // Allocated and never deleted, so the state outlives static destructors and stays usable during
  // exit.
  static Installed* const s = new Installed;
  return *s;
}

}  // namespace

LogGuard::LogGuard() noexcept = default;
LogGuard::LogGuard(std::shared_ptr<Writer> writer) noexcept : writer_(std::move(writer)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    // The writer being replaced is stopped first; otherwise its file output would keep running
    // with no guard owning it.
    if (writer_) writer_->stop();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  if (writer_) writer_->stop();
}

bool LogGuard::has_file_output() const noexcept { return writer_ != nullptr; }

void LogGuard::flush() {
  if (writer_) writer_->output->flush();
}

LogGuard init_logging(std::string_view level,
                      const std::optional<std::filesystem::path>& log_folder, bool console) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  // Only the first call's level, console and folder take effect; the empty guard reports
  // has_file_output as false.
  if (state.installed) return LogGuard{};

  log::set_filter(log::log_filter(level));
  if (console) {
    const bool colour = logging::console_colour(std::getenv("NO_COLOR"));
    log::add_sink(std::make_shared<logging::ConsoleSink>(stdout, colour));
  }
  std::shared_ptr<LogGuard::Writer> writer;
  // If the file output cannot open, logging continues with the console alone.
  if (log_folder) {
    if (auto output = logging::FileOutput::open(*log_folder,
                                                [] { return std::chrono::system_clock::now(); })) {
      writer = std::make_shared<LogGuard::Writer>();
      writer->output = output;
      writer->id = log::add_sink(std::move(output));
    }
  }
  state.installed = true;
  // Weak, so the process state never keeps the writer alive after its guard is gone.
  state.writer = writer;
  return LogGuard{std::move(writer)};
}

LogGuard init_run_logging(std::string_view level, const std::filesystem::path& logs_dir,
                          bool service) {
  // Services log to files only, without the console.
  return init_logging(level, logs_dir, !service);
}

LogGuard init_console_logging(std::string_view level) {
  return init_logging(level, std::nullopt, true);
}

LogGuard init_update_apply_logging(const std::filesystem::path& data_dir) {
  return init_logging("info", data_dir / "logs", false);
}

void set_log_level(std::string_view level) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  if (!state.installed) return;
  log::set_filter(log::log_filter(level));
}

void shutdown_logging() {
  std::shared_ptr<LogGuard::Writer> writer;
  {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    // The pointer is copied under the lock, but the writer is stopped outside it, so joining the
    // writer thread does not hold the mutex.
    writer = state.writer.lock();
  }
  if (writer) writer->stop();
  std::fflush(stdout);
  spdlog::shutdown();
}

std::string log_file_name(std::chrono::system_clock::time_point time) {
  return "ovra-agent.log." + logging::utc_date(time);
}

}  // namespace ovra::infrastructure
