#pragma once

// A single value with a version: the owner replaces it, receivers wait for a newer version.
//
//   Watch<Pause> pause{Pause{}};
//   WatchReceiver<Pause> rx = pause.subscribe();     // sees only later replacements
//   pause.send(p);                                   // always a new version, wakes everyone
//   while (co_await rx.changed()) use(rx.borrow_and_update());
//
// Values are handed out as copies (keep T small). When the Watch is destroyed, receivers that
// have seen the last version get false from changed(). A moved-from receiver may only be
// destroyed or assigned to; any other use throws std::logic_error. All members may be called from
// any thread; awaiting ones from a coroutine on any executor; races with `||` only on one thread or
// a strand (see detail/wait.hpp).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "ovra/runtime/detail/wait.hpp"

namespace ovra::runtime {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;
};
}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  // A copy starts from the same last seen version and keeps its own from then on.
  WatchReceiver(const WatchReceiver& other)
      : state_(other.live()), seen_(std::make_shared<std::uint64_t>(*other.seen_)) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other);
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
  ~WatchReceiver() = default;

  [[nodiscard]] T borrow() const {
    std::lock_guard lock(live()->mu);
    return state_->value;
  }
  // The current value, marked as seen.
  [[nodiscard]] T borrow_and_update() {
    std::lock_guard lock(live()->mu);
    *seen_ = state_->version;
    return state_->value;
  }
  [[nodiscard]] bool has_changed() const {
    std::lock_guard lock(live()->mu);
    return state_->version != *seen_;
  }
  // Completes true when a version newer than the last seen one exists, and marks it seen;
  // false when the Watch is gone and nothing newer is left. Loses nothing to `||`.
  [[nodiscard]] asio::awaitable<bool> changed() { return changed_impl(live(), seen_); }

 private:
  template <typename>
  friend class Watch;
  using State = detail::WatchState<T>;
  WatchReceiver(std::shared_ptr<State> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(std::make_shared<std::uint64_t>(seen)) {}
  const std::shared_ptr<State>& live() const { return detail::live(state_, "WatchReceiver"); }

  // The wait shares the cursor, so moving (or dropping) the receiver while it waits is safe.
  static asio::awaitable<bool> changed_impl(std::shared_ptr<State> state,
                                            std::shared_ptr<std::uint64_t> seen) {
    for (;;) {
      co_await detail::throw_if_cancelled();
      const std::uint64_t last = *seen;
      {
        std::lock_guard lock(state->mu);
        if (state->version != last) {
          *seen = state->version;
          co_return true;
        }
        if (state->closed) co_return false;
      }
      auto newer = [last](State& s) { return s.version != last || s.closed; };
      auto wait = detail::park(state, &State::waiters, newer, std::nullopt);
      co_await std::move(wait);
    }
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<std::uint64_t> seen_;  // last version seen
};

template <typename T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&&) noexcept = default;

  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  [[nodiscard]] std::uint64_t version() const {
    std::lock_guard lock(state_->mu);
    return state_->version;
  }

  // Replaces the value: a new version and a wake-up of every receiver, even for an equal value.
  void send(T value) {
    std::lock_guard lock(state_->mu);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all();
  }

  // Calls modify(T&) under the lock; a new version only when it returns true.
  template <typename F>
  bool send_if_modified(F&& modify) {
    std::lock_guard lock(state_->mu);
    if (!std::forward<F>(modify)(state_->value)) return false;
    ++state_->version;
    state_->waiters.wake_all();
    return true;
  }

  // A receiver that has seen the current version.
  [[nodiscard]] WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mu);
    return WatchReceiver<T>(state_.shared(), state_->version);
  }

 private:
  using State = detail::WatchState<T>;

  detail::ClosingOwner<State> state_;
};

}  // namespace ovra::runtime
