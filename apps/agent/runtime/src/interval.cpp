#include "ovra/runtime/interval.hpp"

#include <boost/asio/steady_timer.hpp>
#include <stdexcept>

namespace ovra::runtime {
namespace {

asio::awaitable<void> tick_impl(std::shared_ptr<Interval::clock::time_point> next,
                                Interval::clock::duration period) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, *next);
  co_await timer.async_wait(asio::use_awaitable);
  // When the other side of an `||` completed in the same turn, its cancellation reaches us only
  // after our timer fired: the `||` has already chosen it and would drop this tick.
  co_await detail::throw_if_cancelled();
  *next += period;
}

}  // namespace

Interval::Interval(clock::duration period, clock::time_point start)
    : period_(period), next_(std::make_shared<clock::time_point>(start)) {
  if (period <= clock::duration::zero()) throw std::invalid_argument("Interval: period <= 0");
}

// `next_` is advanced only after the wait completed uncancelled, so a cancelled tick leaves the
// schedule.
asio::awaitable<void> Interval::tick() { return tick_impl(next_, period_); }

void Interval::reset() { *next_ = clock::now() + period_; }

}  // namespace ovra::runtime
