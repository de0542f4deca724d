#pragma once

// The desktop program's monotonic clock and its sleeps, one seam so that tests run the bridge's
// back-off, the notification throttle and the tray animation on a clock of their own.

#include <boost/asio/awaitable.hpp>
#include <chrono>

namespace ovra::desktop {

namespace asio = boost::asio;

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  // Completes once `d` has passed, on the caller's executor.
  [[nodiscard]] virtual asio::awaitable<void> sleep(duration d) = 0;
};

class SteadyClock final : public Clock {
 public:
  [[nodiscard]] time_point now() const override;
  [[nodiscard]] asio::awaitable<void> sleep(duration d) override;
};

}  // namespace ovra::desktop
