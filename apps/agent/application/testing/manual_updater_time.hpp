#pragma once

#include <chrono>

#include "ovra/application/services/updater.hpp"
#include "ovra/runtime/watch.hpp"

namespace ovra::application::testing {

// Time that moves only when told to; waits end as the time passes their point.
class ManualUpdaterTime final : public UpdaterTime {
 public:
  clock::time_point now() const override { return now_.borrow(); }
  boost::asio::awaitable<void> wait_until(clock::time_point when) override {
    auto rx = now_.subscribe();
    while (rx.borrow() < when) {
      if (!co_await rx.changed()) co_return;
    }
  }
  void advance(std::chrono::milliseconds by) { now_.send(now_.borrow() + by); }

 private:
  runtime::Watch<clock::time_point> now_{clock::time_point{} + std::chrono::hours(1)};
};

}  // namespace ovra::application::testing
