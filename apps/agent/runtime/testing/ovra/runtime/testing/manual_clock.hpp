#pragma once

// A time source that moves only when a test moves it.
//
//   asio::io_context io;
//   auto clock = std::make_shared<ManualClock>(io);
//   start(io, task_under_test(clock));  // parks on clock->wait_until(...)
//   clock->advance(30s);                 // the waits due within 30 s complete, in order
//
// advance() steps through the due deadlines one by one, earliest first (equal deadlines in the
// order they were awaited): now becomes that deadline, its wait completes and the io_context
// runs what became ready, so a task that waits again from there sees the time of its wake-up and
// is woken once more when its next deadline falls within the step. Then now becomes the end of
// the step and the io_context runs once more. Call it on the thread that runs `io`, while `io` is
// not running (the test body between polls). Its waits are awaited on `io` (a wait elsewhere
// throws std::logic_error).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "ovra/runtime/time_source.hpp"

namespace ovra::runtime::testing {

class ManualClock final : public TimeSource {
 public:
  // 2023-11-14T22:13:20Z, the wall time the application's fake clock starts at too.
  static constexpr wall_time_point kWallStart{std::chrono::seconds(1'700'000'000)};
  static constexpr time_point kSteadyStart{std::chrono::hours(24)};

  explicit ManualClock(boost::asio::io_context& io, wall_time_point wall = kWallStart);

  [[nodiscard]] wall_time_point wall_now() const override;
  [[nodiscard]] time_point steady_now() const override;
  [[nodiscard]] boost::asio::awaitable<void> wait_until(time_point deadline) const override;

  // Moves both clocks forward by `step` (>= 0) as described above.
  void advance(duration step);
  // Sets the wall time alone, as when the system clock is corrected; wakes nothing.
  void set_wall(wall_time_point wall);

  // Waits not yet due, and the earliest of their deadlines.
  [[nodiscard]] std::size_t waiting() const;
  [[nodiscard]] std::optional<time_point> next_deadline() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovra::runtime::testing
