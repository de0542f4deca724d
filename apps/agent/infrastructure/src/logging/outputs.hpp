#pragma once

// The outputs behind init_logging, apart so tests can drive them with their own clock, stream
// and folder.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "ovra/runtime/log.hpp"

namespace ovra::infrastructure::logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "2024-03-09".
std::string utc_date(std::chrono::system_clock::time_point time);

// One line, without the newline: "2024-03-09T23:59:59.123456Z  WARN target: message k=v".
// Values that are empty or hold blanks, control characters or quotes are quoted and escaped,
// so one event stays one line.
std::string format_line(const log::Event& event, bool colour);

// Colour codes unless NO_COLOR is set to a non-empty value.
bool console_colour(const char* no_color_value) noexcept;

// Writes each line to `out` on the thread that logs.
class ConsoleSink final : public log::Sink {
 public:
  ConsoleSink(std::FILE* out, bool colour) : out_(out), colour_(colour) {}
  void record(const log::Event& event) override;

 private:
  std::mutex mutex_;
  std::FILE* out_;
  bool colour_;
};

// Formats on the thread that logs and hands the line to one writer thread, which appends it to
// the file of the current UTC day (by `clock`) in the folder. Files of earlier days stay.
class FileOutput final : public log::Sink {
 public:
  // Nothing when the folder cannot be created or the day's file cannot be opened.
  static std::shared_ptr<FileOutput> open(const std::filesystem::path& folder, Clock clock);
  ~FileOutput() override;

  void record(const log::Event& event) override;
  // Returns once every line recorded before the call is written.
  void flush();
  // Writes out the queued lines and ends the writer thread; later records are dropped.
  void stop() noexcept;

  struct Backend;
  explicit FileOutput(std::unique_ptr<Backend> backend);

 private:
  std::shared_mutex mutex_;
  std::unique_ptr<Backend> backend_;
};

}  // namespace ovra::infrastructure::logging
