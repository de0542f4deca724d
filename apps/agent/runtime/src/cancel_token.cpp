/*
 * Cancellation tokens that form a tree: cancelling a state sets its flag once, wakes its parked
 * waiters and then cancels each child still alive, while a child made from an already cancelled
 * parent starts cancelled. Waits park on the state's WaitList with is_set as the wake condition.
 * The sleeps either park with a deadline on that same list or race a TimeSource wait against
 * cancelled() with `||`; each returns true when the time ran out and false when the token was
 * cancelled.
 */
#include "ovra/runtime/cancel_token.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <utility>

namespace ovra::runtime {
namespace {

using State = CancelToken::State;

bool is_set(State& s) { return s.cancelled.load(std::memory_order_acquire); }

asio::awaitable<void> wait_cancelled(std::shared_ptr<State> state) {
  // The flag is read again after each park, so a wake-up that finds it still clear parks once
  // more.
  while (!state->cancelled.load(std::memory_order_acquire)) {
    co_await detail::park(state, &State::waiters, is_set, std::nullopt);
  }
}

asio::awaitable<bool> sleep_impl(std::shared_ptr<State> state,
                                 std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (state->cancelled.load(std::memory_order_acquire)) co_return false;
    // The deadline lets park also end by time; a wake-up before it comes back to the loop top,
    // which returns false once the flag is set.
    detail::WaitResult r = co_await detail::park(state, &State::waiters, is_set, deadline);
    if (r == detail::WaitResult::TimedOut) co_return true;
  }
}

asio::awaitable<bool> sleep_on(std::shared_ptr<TimeSource> time,
                               std::chrono::steady_clock::time_point deadline, CancelToken token) {
  using asio::experimental::awaitable_operators::operator||;
  if (token.is_cancelled()) co_return false;
  auto due = time->wait_until(deadline);
  auto stopped = token.cancelled();
  try {
    auto which = co_await (std::move(due) || std::move(stopped));
    // Index 0 is the timer side, so true means the deadline passed before the token was cancelled.
    co_return which.index() == 0;
  } catch (const asio::multiple_exceptions& both) {
    // Both sides aborted: the caller itself was cancelled. It sees operation_aborted, as from
    // the steady clock's sleep.
    std::rethrow_exception(both.first_exception());
  }
}

void cancel_state(const std::shared_ptr<State>& state) {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state->mu);
    // A second cancel() stops here, so waiters are woken and children cancelled only once.
    if (state->cancelled.load(std::memory_order_relaxed)) return;
    state->cancelled.store(true, std::memory_order_release);
    state->waiters.wake_all();
    // The children are taken out under the lock but cancelled after it is released, each under its
    // own lock; entries whose state is gone are skipped.
    children.swap(state->children);
  }
  for (auto& weak : children) {
    if (auto c = weak.lock()) cancel_state(c);
  }
}

}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<State>();
  c->parent = state_;
  {
    std::lock_guard lock(state_->mu);
    // Checked under the parent's lock, so a child is either registered before cancel_state swaps
    // the list out or created already cancelled below; none is missed.
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      // Drop entries of children already gone, so a long-lived parent stays small.
      std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(c);
      return CancelToken(std::move(c));
    }
  }
  c->cancelled.store(true, std::memory_order_release);
  return CancelToken(std::move(c));
}

void CancelToken::cancel() const { cancel_state(state_); }

bool CancelToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> CancelToken::cancelled() const { return wait_cancelled(state_); }

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancelToken token) {
  return sleep_until(std::chrono::steady_clock::now() + duration, std::move(token));
}

asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline,
                                  CancelToken token) {
  return sleep_impl(std::move(token.state_), deadline);
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration, CancelToken token,
                                std::shared_ptr<TimeSource> time) {
  const auto deadline = time->steady_now() + duration;
  return sleep_on(std::move(time), deadline, std::move(token));
}

asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline, CancelToken token,
                                  std::shared_ptr<TimeSource> time) {
  return sleep_on(std::move(time), deadline, std::move(token));
}

}  // namespace ovra::runtime
