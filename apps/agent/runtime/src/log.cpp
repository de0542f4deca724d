/*
 * Routes log events to registered sinks under a process-wide filter. Filter::parse turns text such
 * as "warn,net=debug" into a default level plus per-target directives, and each sink uses either
 * its own filter or the shared one. Every change to the filter or to the sink list takes the
 * exclusive lock and recomputes an atomic ceiling. enabled() and write() check that ceiling before
 * taking the shared lock to walk the sinks.
 */
#include "ovra/runtime/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <shared_mutex>

namespace ovra::log {
namespace {

// The level value that lets nothing pass. parse_level maps "off" to it, and a filter whose levels
// are all this value has no max_level.
constexpr std::uint8_t kOff = 0;

std::uint8_t raw(Level level) { return static_cast<std::uint8_t>(level); }

// Returns an empty view when the text is all blanks, and Filter::parse then treats it as an empty
// entry.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// Folds case for ASCII letters only. ranges::equal also requires equal lengths, so "warn" does not
// match "warning".
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    return lower(x) == lower(y);
  });
}

// Accepts the names in any case, so "DEBUG" parses like "debug"; any other text yields nothing.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, std::uint8_t> kNames[] = {
      {"off", kOff},
      {"error", static_cast<std::uint8_t>(Level::error)},
      {"warn", static_cast<std::uint8_t>(Level::warn)},
      {"info", static_cast<std::uint8_t>(Level::info)},
      {"debug", static_cast<std::uint8_t>(Level::debug)},
      {"trace", static_cast<std::uint8_t>(Level::trace)},
  };
  for (const auto& [name, value] : kNames) {
    if (iequals(text, name)) return value;
  }
  return std::nullopt;
}

// Rejects an empty target and any target that holds a blank, a bracket, a brace or a double quote.
bool valid_target(std::string_view target) {
  return !target.empty() && std::ranges::none_of(target, [](char c) {
    return c == ' ' || c == '\t' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
  });
}

// "ovra_application" covers itself and "ovra_application::…", not "ovra_applications".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// A reader-writer lock that lets a waiting writer in ahead of new readers: with glibc's default
// (readers first), threads that log without pause would keep set_filter and remove_sink out.
class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // These four names are the ones std::unique_lock and std::shared_lock call, so State can use
  // this class where it would otherwise use std::shared_mutex.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// One added sink. An empty filter makes the sink follow State::filter, so it picks up later
// set_filter calls.
struct Registration {
  SinkId id;
  std::shared_ptr<Sink> sink;
  std::optional<Filter> filter;
};

// Process-wide; never destroyed, so events logged while the process exits stay harmless.
struct State {
  RwLock mutex;
  Filter filter = log_filter("info");
  std::vector<Registration> sinks;
  // Ids start at 1 and grow by one with each add_sink; removing a sink does not lower the counter.
  SinkId next_id = 1;
  // Most verbose level any sink may take (0 = none): rejects most events without the lock.
  std::atomic<std::uint8_t> max_level{kOff};

  // Called with the exclusive lock held after every change to the filter or the sinks. A sink
  // whose effective filter is all off adds nothing, and with no sinks the ceiling stays 0, so
  // every event is dropped at the atomic check. The release store pairs with the acquire loads in
  // enabled() and write().
  void refresh_max_level() {
    std::uint8_t max = kOff;
    for (const auto& reg : sinks) {
      const auto level = (reg.filter ? *reg.filter : filter).max_level();
      if (level) max = std::max(max, raw(*level));
    }
    max_level.store(max, std::memory_order_release);
  }
};

State& state() {
  static State* const s = new State;
  return *s;
}

}  // namespace

// The final return covers values outside the enumerators, which print as INFO.
std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

// to_chars writes the shortest form that reads back as the same value. If the number does not fit
// the 32-byte buffer, the value is left empty.
Field::Field(std::string_view n, double v) : name(n) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, ec == std::errc{} ? end : buf);
}

// Splits the text on commas, trims each entry and skips empty ones. A bare level sets the default,
// and target=level adds a directive. One bad entry fails the whole parse, and so does text with no
// entries. Example: "warn, net=debug, net::tcp=trace" gives default warn and, after the sort, the
// directives net::tcp then net.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const auto entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      any = true;
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(entry);
        if (!level) return std::nullopt;
        // A later bare level overrides an earlier one, so "info,warn" leaves warn.
        filter.default_level_ = *level;
      } else {
        const auto target = trim(entry.substr(0, eq));
        const auto level = parse_level(trim(entry.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        // A later directive for the same target replaces the earlier one.
        std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == target; });
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Sorts the longest targets first, keeping input order for equal lengths, so enabled() can stop
  // at the first covering directive and still get the most specific one.
  std::ranges::stable_sort(filter.directives_, std::greater<>{},
                           [](const Directive& d) { return d.target.size(); });
  return filter;
}

// Example: with the directives net::tcp=trace and net=debug, the target "net::udp" is not covered
// by the first and takes debug from the second. A target that no directive covers falls back to
// the default.
bool Filter::enabled(Level level, std::string_view target) const noexcept {
  std::uint8_t allowed = default_level_;
  for (const auto& d : directives_) {
    if (covers(d.target, target)) {
      allowed = d.level;
      break;
    }
  }
  return raw(level) <= allowed;
}

// The highest level any target can reach, which refresh_max_level folds into the ceiling; returns
// nothing when every level is off.
std::optional<Level> Filter::max_level() const noexcept {
  std::uint8_t max = default_level_;
  for (const auto& d : directives_) max = std::max(max, d.level);
  if (max == kOff) return std::nullopt;
  return static_cast<Level>(max);
}

// Never fails: text that does not parse falls back to "info", which always parses.
Filter log_filter(std::string_view text) {
  if (auto parsed = Filter::parse(text)) return std::move(*parsed);
  return *Filter::parse("info");
}

void set_filter(Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter = std::move(filter);
  s.refresh_max_level();
}

void set_level(std::string_view text) { set_filter(log_filter(text)); }

// Returns the id that remove_sink needs. The new sink receives events as soon as the lock is
// released.
SinkId add_sink(std::shared_ptr<Sink> sink, std::optional<Filter> own_filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const SinkId id = s.next_id++;
  s.sinks.push_back({id, std::move(sink), std::move(own_filter)});
  s.refresh_max_level();
  return id;
}

void remove_sink(SinkId id) {
  std::shared_ptr<Sink> removed;  // released after the lock, in case its destructor is slow
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const auto it = std::ranges::find(s.sinks, id, &Registration::id);
  // An unknown or already removed id is ignored.
  if (it == s.sinks.end()) return;
  removed = std::move(it->sink);
  s.sinks.erase(it);
  s.refresh_max_level();
}

// The atomic load is only a ceiling; the per-sink filters make the final decision, under the
// shared lock.
bool enabled(Level level, std::string_view target) noexcept {
  auto& s = state();
  if (raw(level) > s.max_level.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(s.mutex);
  return std::ranges::any_of(s.sinks, [&](const Registration& reg) {
    return (reg.filter ? *reg.filter : s.filter).enabled(level, target);
  });
}

void write(Level level, std::string_view target, std::string_view message,
           std::span<const Field> fields) noexcept {
  auto& s = state();
  if (raw(level) > s.max_level.load(std::memory_order_acquire)) return;
  const Event event{std::chrono::system_clock::now(), level, target, message, fields};
  std::shared_lock lock(s.mutex);
  // Sinks run one after another under the shared lock, in the order they were added. A sink that
  // called set_filter, add_sink or remove_sink from record() would wait on the lock its own thread
  // already holds.
  for (const auto& reg : s.sinks) {
    if (!(reg.filter ? *reg.filter : s.filter).enabled(level, target)) continue;
    try {
      reg.sink->record(event);
    } catch (...) {
      // A sink that fails loses this event; the caller never learns of it.
    }
  }
}

}  // namespace ovra::log
