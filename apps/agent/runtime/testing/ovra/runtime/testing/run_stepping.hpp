#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "ovra/runtime/testing/manual_clock.hpp"

namespace ovra::runtime::testing {

// Runs `op` on `io` to its end from the thread that owns `io`. Whenever it waits on `clock`,
// the clock steps straight to the next deadline; in between `io` runs, and serves the
// completions of blocking work and sockets as they come. For an operation whose waits on the
// clock are the only ones, so that a wait on the clock means nothing else of it is under way.
// The limit only turns a hang into a failure.
template <typename T>
T run_stepping(boost::asio::io_context& io, ManualClock& clock, boost::asio::awaitable<T> op,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    io.restart();
    io.poll();
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return done.get();
    if (auto next = clock.next_deadline()) {
      clock.advance(*next - clock.steady_now());
      continue;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error("run_stepping: still running at the limit");
    }
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ovra::runtime::testing
