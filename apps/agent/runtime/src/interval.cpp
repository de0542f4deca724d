#include "ovra/runtime/interval.hpp"

#include <stdexcept>
#include <utility>

namespace ovra::runtime {
namespace {

asio::awaitable<void> tick_impl(std::shared_ptr<Interval::clock::time_point> next,
                                Interval::clock::duration period,
                                std::shared_ptr<TimeSource> time) {
  auto due = time->wait_until(*next);
  co_await std::move(due);
  // When the other side of an `||` completed in the same turn, its cancellation reaches us only
  // after our timer fired: the `||` has already chosen it and would drop this tick.
  co_await detail::throw_if_cancelled();
  *next += period;
}

}  // namespace

Interval::Interval(clock::duration period, std::shared_ptr<TimeSource> time)
    : Interval(period, time->steady_now(), time) {}

Interval::Interval(clock::duration period, clock::time_point start,
                   std::shared_ptr<TimeSource> time)
    : period_(period), next_(std::make_shared<clock::time_point>(start)), time_(std::move(time)) {
  if (period <= clock::duration::zero()) throw std::invalid_argument("Interval: period <= 0");
}

// `next_` is advanced only after the wait completed uncancelled, so a cancelled tick leaves the
// schedule.
asio::awaitable<void> Interval::tick() { return tick_impl(next_, period_, time_); }

void Interval::reset() { *next_ = time_->steady_now() + period_; }

}  // namespace ovra::runtime
