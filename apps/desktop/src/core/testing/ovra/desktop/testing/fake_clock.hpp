#pragma once

// A time source that moves only when the test says so, for tests whose io_context runs on a
// thread of its own (the test thread drives it from outside). Waits park until advance() passes
// their deadline; the test learns that a task went to sleep, and for how long, from sleeps().
// A test that runs its io_context itself uses runtime::testing::ManualClock instead, which also
// runs what the wake-ups make ready.

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "ovra/desktop/clock.hpp"

namespace ovra::desktop::testing {

class FakeClock final : public Clock {
 public:
  [[nodiscard]] wall_time_point wall_now() const override;
  [[nodiscard]] time_point steady_now() const override;
  [[nodiscard]] asio::awaitable<void> wait_until(time_point deadline) const override;

  // Moves the clock (backwards too) and wakes the waits that are due, in deadline order, by
  // posts to their executors.
  void advance(duration d);
  // How far ahead of the clock each wait asked for so far ended, in order.
  [[nodiscard]] std::vector<duration> sleeps() const;
  // Waits until `n` waits have been asked for; false after the guard limit.
  [[nodiscard]] bool wait_sleeps(std::size_t n) const;

  struct Sleeper {
    time_point due;
    std::weak_ptr<asio::steady_timer> timer;  // owned by the waiting coroutine
    std::shared_ptr<bool> fired;              // guarded by mu
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    time_point now = time_point{} + std::chrono::hours(1000);
    std::vector<duration> sleeps;
    std::vector<Sleeper> sleepers;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ovra::desktop::testing
