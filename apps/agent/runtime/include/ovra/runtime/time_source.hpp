#pragma once

// Where the agent's async code reads the time and waits for it. Built once by the composition
// root and handed down; tests hand down a manual clock instead (runtime/testing), so they step
// time rather than wait for it.
//
//   asio::awaitable<void> poll_loop(std::shared_ptr<TimeSource> time, CancelToken stop) {
//     auto due = time->steady_now() + 5s;
//     auto wait = time->wait_until(due);
//     auto stopped = stop.cancelled();
//     co_await (std::move(wait) || std::move(stopped));
//   }
//
// wait_until() is an ordinary cancellable wait: it may lose an `||` race or be bound to a
// cancellation slot (it then throws operation_aborted, like the runtime's other waits), and
// it holds the io_context's work while it waits. Members may be called from any thread;
// wait_until() is awaited on the io thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace ovra::runtime {

class TimeSource {
 public:
  using steady_clock = std::chrono::steady_clock;
  using time_point = steady_clock::time_point;
  using duration = steady_clock::duration;
  using wall_time_point = std::chrono::system_clock::time_point;

  virtual ~TimeSource() = default;

  // Wall time, for time stamps; it may jump.
  [[nodiscard]] virtual wall_time_point wall_now() const = 0;
  // Monotonic time, for every deadline and period.
  [[nodiscard]] virtual time_point steady_now() const = 0;
  // Completes once steady_now() has reached `deadline` (at once, by a post, when it already
  // has).
  [[nodiscard]] virtual boost::asio::awaitable<void> wait_until(time_point deadline) const = 0;

  [[nodiscard]] boost::asio::awaitable<void> wait_for(duration limit) const {
    return wait_until(steady_now() + limit);
  }
};

// The system's clocks and Asio's steady timers.
class RealTimeSource final : public TimeSource {
 public:
  [[nodiscard]] wall_time_point wall_now() const override;
  [[nodiscard]] time_point steady_now() const override;
  [[nodiscard]] boost::asio::awaitable<void> wait_until(time_point deadline) const override;
};

}  // namespace ovra::runtime
