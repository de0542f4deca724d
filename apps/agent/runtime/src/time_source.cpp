#include "ovra/runtime/time_source.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ovra/runtime/detail/wait.hpp"

namespace ovra::runtime {
namespace {

asio::awaitable<void> wait_on_timer(TimeSource::time_point deadline) {
  co_await detail::throw_if_cancelled();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  // A cancellation that came in the turn the timer fired still counts: the `||` that sent it
  // has already chosen the other side.
  co_await detail::throw_if_cancelled();
}

}  // namespace

TimeSource::wall_time_point RealTimeSource::wall_now() const {
  return std::chrono::system_clock::now();
}

TimeSource::time_point RealTimeSource::steady_now() const { return steady_clock::now(); }

asio::awaitable<void> RealTimeSource::wait_until(time_point deadline) const {
  return wait_on_timer(deadline);
}

}  // namespace ovra::runtime
