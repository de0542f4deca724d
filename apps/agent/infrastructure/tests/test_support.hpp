/*
 * Shared helpers for the agent's infrastructure tests: listing a folder's names in sorted order,
 * reading a path's permission bits, scoping environment changes to one test, turning captured log
 * events into comparable text lines, and reading a FIFO with a deadline. The helpers stand alone.
 * EnvGuard and LogCapture act through their lifetimes: one undoes its changes on destruction, the
 * other collects events from construction until destruction.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovra/runtime/testing/capture_logs.hpp"
#include "temp_files.hpp"

namespace ovra::infrastructure::testing {

// directory_iterator yields names in no fixed order, so sorting lets tests compare against a
// literal vector. A missing folder makes the iterator throw.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// lstat reports a symlink itself rather than its target. The mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type, so a regular file with mode 0100600 gives 0600.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  // Only the first value seen is saved. After set("A","1") and then set("A","2"), the destructor
  // still restores whatever A held before the guard touched it. A nullopt records that the
  // variable was absent, which leads to unsetenv.
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Collects what is logged while it lives, as "<level> <target>: <message> k=v" lines.
class LogCapture {
 public:
  LogCapture() : capture_("info") {}

  // A warn event with target "a::b", message "m" and field dir=/x becomes "warning a::b: m
  // dir=/x". Fields follow in the order the event holds them.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    for (const auto& event : capture_.events()) {
      std::string line = level_text(event.level);
      line += ' ';
      line += event.target;
      line += ": ";
      line += event.message;
      for (const auto& [key, value] : event.fields) line += ' ' + key + '=' + value;
      result.push_back(std::move(line));
    }
    return result;
  }

 private:
  static std::string level_text(ovra::log::Level level) {
    switch (level) {
      case ovra::log::Level::error:
        return "error";
      case ovra::log::Level::warn:
        return "warning";
      case ovra::log::Level::info:
        return "info";
      case ovra::log::Level::debug:
        return "debug";
      case ovra::log::Level::trace:
        return "trace";
    }
    // Reached only for a level value outside the listed enumerators.
    return "info";
  }
  ovra::log::testing::CaptureLogs capture_;
};

// What a program wrote into a FIFO, read without sleeping: poll waits for the writer, up to
// `limit`.
inline std::string read_fifo(const std::filesystem::path& fifo, std::chrono::milliseconds limit) {
  // O_NONBLOCK lets the open return at once, even when no writer has the FIFO open yet.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "<open failed>";
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  bool seen_writer = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // The remaining time is recomputed on each pass, so the total wait stays within limit. A
    // timeout or a poll error ends the read with whatever was gathered.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      seen_writer = true;
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 && seen_writer) {
      break;  // the writer closed it
    }
  }
  ::close(fd);
  return text;
}

}  // namespace ovra::infrastructure::testing
