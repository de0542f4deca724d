/*
 * Implements FakeClock. Each wait records how long it asked to sleep, registers a sleeper in the
 * shared State, and parks on an asio timer that never expires on its own. advance moves the shared
 * time, marks due sleepers as fired, and posts a cancel to each one's timer so its coroutine
 * resumes. The fired flag separates a wake-up from advance from an outside cancellation, which
 * ends the wait with operation_aborted.
 */
#include "ovra/desktop/testing/fake_clock.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ovra/ipc_client/testing/fake_server.hpp"

namespace ovra::desktop::testing {

namespace {

using State = FakeClock::State;

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

asio::awaitable<void> fake_wait(std::shared_ptr<State> state, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto fired = std::make_shared<bool>(false);
  {
    std::lock_guard lock(state->mu);
    // Recorded even when the deadline has already passed, giving a zero or negative duration.
    state->sleeps.push_back(deadline - state->now);
    if (deadline <= state->now) {
      *fired = true;
      // A deadline already reached completes at once: a timer set to min() finishes immediately
      // and counts as fired.
      timer->expires_at(asio::steady_timer::time_point::min());
    } else {
      state->sleepers.push_back(FakeClock::Sleeper{deadline, timer, fired});
    }
  }
  state->cv.notify_all();
  // advance() cancels the timer through the executor, so never before this wait has begun.
  boost::system::error_code ec;
  // redirect_error keeps a cancel from throwing here; the fired flag decides the outcome.
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(state->mu);
  if (*fired) co_return;
  // Cancelled from outside (a lost `||` race): no longer listed.
  std::erase_if(state->sleepers, [&](const FakeClock::Sleeper& s) { return s.fired == fired; });
  throw_aborted();
}

}  // namespace

Clock::wall_time_point FakeClock::wall_now() const {
  std::lock_guard lock(state_->mu);
  return wall_time_point(state_->now.time_since_epoch());
}

Clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

asio::awaitable<void> FakeClock::wait_until(time_point deadline) const {
  return fake_wait(state_, deadline);
}

void FakeClock::advance(duration d) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(state_->mu);
    // A negative d moves time back; a sleeper is due only once its deadline is at or before now.
    state_->now += d;
    std::vector<Sleeper> waiting;
    for (auto& s : state_->sleepers) (s.due <= state_->now ? due : waiting).push_back(std::move(s));
    state_->sleepers = std::move(waiting);
    // stable_sort keeps registration order among waits with equal deadlines.
    std::stable_sort(due.begin(), due.end(),
                     [](const Sleeper& a, const Sleeper& b) { return a.due < b.due; });
    for (auto& s : due) *s.fired = true;
  }
  for (auto& s : due) {
    // Posting runs the cancel on the timer's own executor, outside mu. A timer already destroyed
    // means its coroutine has ended, so there is nothing to wake.
    if (auto t = s.timer.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

std::vector<Clock::duration> FakeClock::sleeps() const {
  std::lock_guard lock(state_->mu);
  return state_->sleeps;
}

bool FakeClock::wait_sleeps(std::size_t n) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, ipc_client::testing::kGuard,
                             [&] { return state_->sleeps.size() >= n; });
}

}  // namespace ovra::desktop::testing
