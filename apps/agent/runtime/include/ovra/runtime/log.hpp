#pragma once

// The logging facade every layer writes through. An event has a level, a target (the module
// path, "ovra_infrastructure::queue"), a message and named fields:
//
//   ovra::log::warn("ovra_infrastructure::queue", "falha ao remover da fila",
//                   {{"job", id}, {"error", err.message()}});
//
// Events go to the sinks that are added here (the console and the daily file are added by the
// infrastructure's init_logging; tests add a capturing sink). Until a sink is added every event
// is dropped. This header stays light: the backend lives in the .cpp files.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::log {

enum class Level : std::uint8_t { error = 1, warn, info, debug, trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level) noexcept;

// One name=value pair of an event. Values are kept as text; callers convert their own types
// (an error's display text, a path's string) before logging.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v != nullptr ? v : "") {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view n, T v)
      : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, double v);
};

using Fields = std::initializer_list<Field>;

struct Event {
  std::chrono::system_clock::time_point time;
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// A list of filter directives: "info", "warn,ovra_application=debug", "ovra_infrastructure=off".
// A bare level applies to every target; "target=level" applies to that target and its children
// ("ovra_application" covers "ovra_application::worker"); the longest matching target wins.
// Targets no directive covers are off.
class Filter {
 public:
  // Everything off.
  Filter() = default;

  // Nothing when the text is not a valid directive list (an empty list included).
  static std::optional<Filter> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any target may reach; nothing when everything is off.
  std::optional<Level> max_level() const noexcept;

 private:
  struct Directive {
    std::string target;
    std::uint8_t level = 0;  // 0 = off, else the value of a Level
  };
  std::uint8_t default_level_ = 0;
  std::vector<Directive> directives_;  // sorted by target length, longest first
};

// The filter of `text`, or the filter of "info" when `text` does not parse. Never fails.
Filter log_filter(std::string_view text);

// The process-wide filter every sink added without a filter of its own follows. Takes effect
// from the next event on, on every thread. Starts as "info".
void set_filter(Filter filter);
void set_level(std::string_view text);  // set_filter(log_filter(text))

class Sink {
 public:
  virtual ~Sink() = default;
  // Called on the thread that logs, possibly from several threads at once. Must not log.
  virtual void record(const Event& event) = 0;
};

using SinkId = std::uint64_t;

// Adds a sink. Without `own_filter` it follows the process-wide filter; with it, only its own.
SinkId add_sink(std::shared_ptr<Sink> sink, std::optional<Filter> own_filter = std::nullopt);
// Removes a sink; when this returns, no call into it is running or will start.
void remove_sink(SinkId id);

// Whether an event of this level and target would reach any sink. Check it before building
// fields or messages that are costly to make.
bool enabled(Level level, std::string_view target) noexcept;

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields = {}) noexcept;

inline void error(std::string_view target, std::string_view message, Fields fields = {}) noexcept {
  write(Level::error, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) noexcept {
  write(Level::warn, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) noexcept {
  write(Level::info, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) noexcept {
  write(Level::debug, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) noexcept {
  write(Level::trace, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace ovra::log
