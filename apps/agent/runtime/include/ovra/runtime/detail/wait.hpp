#pragma once

// The one parking mechanism behind every primitive of this layer. A parked coroutine waits on a
// timer of its own executor; a deadline simply lets the timer expire. Timers give us
// per-operation cancellation (so `||` works), outstanding work (io_context::run keeps going
// while a coroutine is parked) and destruction of parked frames at io_context shutdown.
//
// Arming the wait and waking it both happen under the owner's mutex: a wake-up that comes
// before the timer wait has started is seen by the arming step, one that comes after cancels
// the armed timer. So wake-ups may come from any thread, and a plain wait (awaited on its own)
// loses no wake-up even on an executor served by several threads.
//
// Cancellation is narrower. Asio's cancellation slots are not thread-safe: a wait raced with
// `||`, or bound to a cancellation signal, must run on one thread (the io thread) or a strand,
// together with whatever cancels it. The objects built on this belong to the io thread all the
// same: the agent's tasks run there, and other threads (the blocking pool, foreign callers)
// hand work to it with asio::post rather than driving the agent's objects themselves.

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace ovra::runtime {

namespace asio = boost::asio;

namespace detail {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // All guarded by the owner's mutex, as is every use of `timer` before it completes.
  bool woken = false;
  bool handed_permit = false;  // woken by a one-shot wake that must not be lost
  bool armed = false;          // the timer wait has started
};

// Wakes a waiter already taken out of its list (caller holds the owner's mutex).
inline void wake(const std::shared_ptr<Waiter>& w, bool handed_permit = false) {
  w->woken = true;
  w->handed_permit = handed_permit;
  if (w->armed) w->timer.cancel();  // else arm() sees `woken` and completes at once
}

// Starts the timer wait of `w` under `mu`, or completes at once when a wake-up came first.
template <typename CompletionToken>
auto arm(std::mutex& mu, std::shared_ptr<Waiter> w, CompletionToken&& token) {
  auto initiate = [&mu](auto handler, std::shared_ptr<Waiter> waiter) {
    std::lock_guard lock(mu);
    if (waiter->woken) {
      auto ex = asio::get_associated_executor(handler, waiter->timer.get_executor());
      asio::post(ex,
                 [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
      return;
    }
    waiter->armed = true;
    waiter->timer.async_wait(std::move(handler));
  };
  return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      std::move(initiate), token, std::move(w));
}

// Parked waiters of one primitive; every member is called with the owner's mutex held.
class WaitList {
 public:
  void push(std::shared_ptr<Waiter> w) { waiters_.push_back(std::move(w)); }
  void remove(const Waiter* w) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [w](const std::shared_ptr<Waiter>& p) { return p.get() == w; });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  bool empty() const { return waiters_.empty(); }
  void wake_all() {
    for (auto& w : waiters_) wake(w);
    waiters_.clear();
  }
  // Wakes the oldest waiter and hands it a permit; false when nobody waits.
  bool wake_one_with_permit() {
    if (waiters_.empty()) return false;
    wake(waiters_.front(), true);
    waiters_.pop_front();
    return true;
  }

 private:
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// The owning handle of a state with `mu`, `closed` and `waiters`: destroying it, or moving
// another one over it, closes the state and wakes every waiter.
template <typename State>
class ClosingOwner {
 public:
  explicit ClosingOwner(std::shared_ptr<State> s) : state_(std::move(s)) {}
  ClosingOwner(const ClosingOwner&) = delete;
  ClosingOwner& operator=(const ClosingOwner&) = delete;
  ClosingOwner(ClosingOwner&&) noexcept = default;
  ClosingOwner& operator=(ClosingOwner&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ClosingOwner() { close(); }

  State* operator->() const { return state_.get(); }
  const std::shared_ptr<State>& shared() const { return state_; }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->waiters.wake_all();
  }

  std::shared_ptr<State> state_;
};

// The shared state of a handle, or std::logic_error when the handle has been moved from: using
// one is a bug, reported where it happens instead of as a null dereference.
template <typename State>
const std::shared_ptr<State>& live(const std::shared_ptr<State>& state, const char* handle) {
  if (!state) throw std::logic_error(std::string(handle) + ": used after being moved from");
  return state;
}

enum class WaitResult { Ready, TimedOut };

inline void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

inline asio::awaitable<void> throw_if_cancelled() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
}

// Undoes a park on every exit path, including destruction of the frame at shutdown: a waiter
// still listed is removed, and a permit handed to a waiter that will not use it is passed on.
template <typename State, typename OnLost>
struct ParkGuard {
  std::shared_ptr<State> state;
  WaitList State::*list;
  std::shared_ptr<Waiter> waiter;
  OnLost on_lost;
  bool settled = false;

  ParkGuard(std::shared_ptr<State> s, WaitList State::*l, std::shared_ptr<Waiter> w, OnLost lost)
      : state(std::move(s)), list(l), waiter(std::move(w)), on_lost(std::move(lost)) {}
  ParkGuard(const ParkGuard&) = delete;
  ParkGuard& operator=(const ParkGuard&) = delete;
  ~ParkGuard() {
    if (settled) return;
    std::lock_guard lock(state->mu);
    if (!waiter->woken) {
      (state.get()->*list).remove(waiter.get());
    } else if (waiter->handed_permit) {
      on_lost(*state);
    }
  }
};

struct NoPermit {
  template <typename State>
  void operator()(State&) const {}
};

// Parks the calling coroutine on `state->*list` until it is woken or `deadline` passes, unless
// `try_ready(state)` (called with state->mu held; it may take what it waits for) holds at once.
// The caller's cancellation state is checked before anything is taken and after waking, so a
// wait that loses an `||` race consumes nothing: it throws operation_aborted, and a permit it
// was handed goes to `on_lost` (called with state->mu held). Ready means "woken": the caller
// looks at its state again, since another party may have been first.
template <typename State, typename TryReady, typename OnLost = NoPermit>
asio::awaitable<WaitResult> park(std::shared_ptr<State> state, WaitList State::*list,
                                 TryReady try_ready,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 OnLost on_lost = {}) {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  waiter->timer.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  {
    std::lock_guard lock(state->mu);
    if (try_ready(*state)) co_return WaitResult::Ready;
    (state.get()->*list).push(waiter);
  }
  ParkGuard<State, OnLost> guard(state, list, waiter, std::move(on_lost));
  boost::system::error_code ec;
  co_await arm(state->mu, waiter, asio::redirect_error(asio::use_awaitable, ec));

  asio::cancellation_state after = co_await asio::this_coro::cancellation_state;
  if (after.cancelled() != asio::cancellation_type::none) throw_aborted();  // guard undoes
  bool woken = false;
  {
    std::lock_guard lock(state->mu);
    woken = waiter->woken;
    if (!woken) (state.get()->*list).remove(waiter.get());
    guard.settled = true;
  }
  if (woken) co_return WaitResult::Ready;
  if (!ec) co_return WaitResult::TimedOut;
  throw_aborted();
  co_return WaitResult::TimedOut;  // not reached
}

}  // namespace detail
}  // namespace ovra::runtime
