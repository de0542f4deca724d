/*
 * Implements the real clock: now reads std::chrono::steady_clock, and sleep suspends the coroutine
 * on an asio steady_timer bound to the coroutine's own executor.
 */
#include "ovra/desktop/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovra::desktop {

Clock::time_point SteadyClock::now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SteadyClock::sleep(duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple turns a cancelled or failed wait into a result instead of an exception, so the sleep
  // simply ends.
  auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
}

}  // namespace ovra::desktop
