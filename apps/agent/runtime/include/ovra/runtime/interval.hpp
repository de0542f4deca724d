#pragma once

// Periodic ticks at start, start + period, start + 2 * period, ... The first tick is due at
// once; ticks that fell behind (the task was busy) are due at once, one per tick() call, until
// the schedule is caught up.
//
//   Interval scan(settings.scan_interval, time);
//   for (;;) {
//     auto tick = scan.tick();
//     auto stop = token.cancelled();
//     auto which = co_await (std::move(tick) || std::move(stop));
//     if (which.index() == 1) co_return;
//     ...
//   }
//
// A tick() that is cancelled (e.g. loses an `||` race) consumes no tick. One owner; not
// thread-safe.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "ovra/runtime/detail/wait.hpp"
#include "ovra/runtime/time_source.hpp"

namespace ovra::runtime {

class Interval {
 public:
  using clock = std::chrono::steady_clock;

  // On `time`. `period` must be positive. `start` is the time of the first tick; a start in the
  // past makes the ticks of the past due at once; without one the first tick is due at
  // time->steady_now().
  Interval(clock::duration period, std::shared_ptr<TimeSource> time);
  Interval(clock::duration period, clock::time_point start, std::shared_ptr<TimeSource> time);
  // A copy continues the same schedule on its own.
  Interval(const Interval& other)
      : period_(other.period_),
        next_(std::make_shared<clock::time_point>(*other.next_)),
        time_(other.time_) {}
  Interval& operator=(const Interval& other) {
    if (this != &other) *this = Interval(other);
    return *this;
  }
  Interval(Interval&&) noexcept = default;
  Interval& operator=(Interval&&) noexcept = default;
  ~Interval() = default;

  [[nodiscard]] asio::awaitable<void> tick();

  // The next tick is one period from now.
  void reset();

  [[nodiscard]] clock::time_point next_tick() const noexcept { return *next_; }
  [[nodiscard]] clock::duration period() const noexcept { return period_; }

 private:
  clock::duration period_;
  // Shared with a pending tick(), so moving the Interval while it waits is safe.
  std::shared_ptr<clock::time_point> next_;
  std::shared_ptr<TimeSource> time_;
};

}  // namespace ovra::runtime
