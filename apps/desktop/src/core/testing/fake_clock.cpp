#include "ovra/desktop/testing/fake_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ovra/ipc_client/testing/fake_server.hpp"

namespace ovra::desktop::testing {

Clock::time_point FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

asio::awaitable<void> FakeClock::sleep(duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    sleepers_.push_back(Sleeper{now_ + d, timer});
  }
  cv_.notify_all();
  // advance() cancels the timer through the executor, so never before this wait has begun.
  auto wait = timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
}

void FakeClock::advance(duration d) {
  std::vector<std::shared_ptr<asio::steady_timer>> due;
  {
    std::lock_guard lock(mu_);
    now_ += d;
    std::erase_if(sleepers_, [&](const Sleeper& s) {
      if (s.due > now_) return false;
      if (auto t = s.timer.lock()) due.push_back(std::move(t));
      return true;
    });
  }
  for (auto& t : due) {
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

std::vector<Clock::duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool FakeClock::wait_sleeps(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, ipc_client::testing::kGuard, [&] { return sleeps_.size() >= n; });
}

}  // namespace ovra::desktop::testing
