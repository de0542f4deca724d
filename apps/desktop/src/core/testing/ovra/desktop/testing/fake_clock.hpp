#pragma once

// A clock that moves only when the test says so. Sleeps park until advance() passes their end;
// the test learns that a task went to sleep, and for how long, from sleeps().

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "ovra/desktop/clock.hpp"

namespace ovra::desktop::testing {

class FakeClock final : public Clock {
 public:
  [[nodiscard]] time_point now() const override;
  [[nodiscard]] asio::awaitable<void> sleep(duration d) override;

  // Moves the clock (backwards too) and wakes the sleeps that are due.
  void advance(duration d);
  // Every sleep asked for so far, in order.
  [[nodiscard]] std::vector<duration> sleeps() const;
  // Waits until `n` sleeps have been asked for; false after the guard limit.
  [[nodiscard]] bool wait_sleeps(std::size_t n) const;

 private:
  struct Sleeper {
    time_point due;
    std::weak_ptr<asio::steady_timer> timer;  // owned by the sleeping coroutine
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  time_point now_ = time_point{} + std::chrono::hours(1000);
  std::vector<duration> sleeps_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace ovra::desktop::testing
