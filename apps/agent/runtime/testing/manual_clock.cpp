/*
 * A test clock whose waits park on asio timers that never expire by themselves, listed by deadline
 * in a multimap. advance() takes the due entries earliest first, moves both clocks to each
 * deadline, marks the entry fired and cancels its timer. It then polls the io_context so the woken
 * coroutines run before the next entry. A wait that is destroyed or cancelled before it fires
 * removes its own entry through Unlist.
 */
#include "ovra/runtime/testing/manual_clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ovra/runtime/detail/wait.hpp"

namespace ovra::runtime::testing {

namespace asio = boost::asio;

namespace {

// One wait parked on a timer that never expires by itself: advance() cancels it to wake it.
struct Entry {
  explicit Entry(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool fired = false;  // guarded by State::mu
};

}  // namespace

struct ManualClock::State {
  State(asio::io_context& context, wall_time_point w) : io(context), wall(w) {}
  asio::io_context& io;
  std::mutex mu;
  time_point steady = kSteadyStart;
  wall_time_point wall;
  std::multimap<time_point, std::shared_ptr<Entry>> due;  // equal keys keep their order
};

namespace {

using State = ManualClock::State;
using Due = std::multimap<TimeSource::time_point, std::shared_ptr<Entry>>;

// Takes a wait that did not fire (cancelled, or its frame destroyed) out of the list.
struct Unlist {
  std::shared_ptr<State> state;
  std::shared_ptr<Entry> entry;
  // Set only when the wait was listed. A deadline already reached is never listed, and the
  // destructor then has nothing to remove.
  std::optional<Due::iterator> at;  // valid while the entry has not fired
  Unlist(std::shared_ptr<State> s, std::shared_ptr<Entry> e)
      : state(std::move(s)), entry(std::move(e)) {}
  Unlist(const Unlist&) = delete;
  Unlist& operator=(const Unlist&) = delete;
  ~Unlist() {
    if (!at) return;
    std::lock_guard lock(state->mu);
    // advance() sets fired under this same lock when it extracts the node, so an extracted entry
    // is never erased a second time.
    if (!entry->fired) state->due.erase(*at);
  }
};

asio::awaitable<void> manual_wait(std::shared_ptr<State> state, TimeSource::time_point deadline) {
  // advance() runs `io` alone, and wakes a wait by cancelling a timer that must already be
  // armed: a wait on another thread would be woken out of step, or lost.
  if (!state->io.get_executor().running_in_this_thread()) {
    throw std::logic_error("ManualClock: wait awaited outside its io_context");
  }
  co_await detail::throw_if_cancelled();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto entry = std::make_shared<Entry>(ex);
  Unlist unlist(state, entry);
  {
    std::lock_guard lock(state->mu);
    // Only future deadlines are listed. A deadline at or before now arms the timer at the minimum,
    // so it completes on the next run of io.
    if (deadline > state->steady) {
      // Expiry at the maximum keeps the timer parked until advance() cancels it.
      entry->timer.expires_at(TimeSource::time_point::max());
      unlist.at = state->due.emplace(deadline, entry);
    } else {
      entry->timer.expires_at(TimeSource::time_point::min());
    }
  }
  boost::system::error_code ec;
  // The error is captured rather than thrown, because advance() wakes the wait by cancelling the
  // timer, which reports operation_aborted.
  co_await entry->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A coroutine cancellation that arrived during the wait wins, even if advance() also fired the
  // wait.
  co_await detail::throw_if_cancelled();
  if (!unlist.at) co_return;
  std::lock_guard lock(state->mu);
  // A wait that is listed but not fired means something other than advance() cancelled the timer,
  // so the wait reports it as aborted.
  if (!entry->fired) detail::throw_aborted();
}

// restart clears the stopped state left by an earlier run or poll; poll then runs every ready
// handler without blocking.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace

ManualClock::ManualClock(asio::io_context& io, wall_time_point wall)
    : state_(std::make_shared<State>(io, wall)) {}

TimeSource::wall_time_point ManualClock::wall_now() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

TimeSource::time_point ManualClock::steady_now() const {
  std::lock_guard lock(state_->mu);
  return state_->steady;
}

asio::awaitable<void> ManualClock::wait_until(time_point deadline) const {
  return manual_wait(state_, deadline);
}

void ManualClock::advance(duration step) {
  if (step < duration::zero()) throw std::invalid_argument("ManualClock: negative step");
  if (state_->io.get_executor().running_in_this_thread()) {
    throw std::logic_error("ManualClock: advance() from inside its io_context");
  }
  time_point target;
  {
    std::lock_guard lock(state_->mu);
    // The target is fixed before the loop, so a wait added during the step with a deadline past
    // the target stays listed.
    target = state_->steady + step;
  }
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      State& s = *state_;
      if (s.due.empty() || s.due.begin()->first > target) {
        // Wall time moves by the same amount as steady time, so an offset made with set_wall is
        // kept.
        s.wall += target - s.steady;
        s.steady = target;
        break;
      }
      // Each entry is extracted under the lock and settled before the next, so a woken task can
      // list a new wait, and one due by the target is taken in a later turn. Example: with waits
      // at +10 s and +20 s, advance(30s) moves steady to +10 s. The first wait wakes and may wait
      // again at +25 s. Then +20 s and +25 s fire before now becomes +30 s.
      auto node = s.due.extract(s.due.begin());
      s.wall += node.key() - s.steady;
      s.steady = node.key();
      // The entry is marked fired before the cancel, so manual_wait treats the wake-up as due and
      // Unlist leaves the multimap alone.
      node.mapped()->fired = true;
      node.mapped()->timer.cancel();
    }
    settle(state_->io);
  }
  // Runs whatever became ready once now reached the end of the step, because the exit through
  // break skips the settle inside the loop.
  settle(state_->io);
}

void ManualClock::set_wall(wall_time_point wall) {
  std::lock_guard lock(state_->mu);
  state_->wall = wall;
}

// Counts listed waits only; a wait whose deadline had already passed completes without ever being
// listed.
std::size_t ManualClock::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->due.size();
}

std::optional<TimeSource::time_point> ManualClock::next_deadline() const {
  std::lock_guard lock(state_->mu);
  if (state_->due.empty()) return std::nullopt;
  return state_->due.begin()->first;
}

}  // namespace ovra::runtime::testing
