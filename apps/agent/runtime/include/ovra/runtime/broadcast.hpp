#pragma once

// A bounded broadcast: every receiver gets every value sent after it subscribed, as long as it
// keeps up. The ring keeps the last `capacity` values; a receiver that fell further behind
// gets Lagged{n} once (n values it lost) and then continues with the oldest value kept.
//
//   Broadcast<AgentEvent> bus(256);
//   BroadcastReceiver<AgentEvent> rx = bus.subscribe();
//   bus.send(event);                      // never waits; dropped when nobody subscribed
//   auto r = co_await rx.recv();          // AgentEvent, Lagged{n} or BroadcastClosed
//
// Senders never wait. When the Broadcast is destroyed, receivers drain what is kept and then
// get BroadcastClosed. A moved-from receiver may only be destroyed or assigned to; any other use
// throws std::logic_error. All members may be called from any thread; awaiting ones from a
// coroutine on any executor; races with `||` only on one thread or a strand (see detail/wait.hpp).

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "ovra/runtime/detail/wait.hpp"

namespace ovra::runtime {

struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
struct BroadcastClosed {
  bool operator==(const BroadcastClosed&) const = default;
};

template <typename T>
using BroadcastResult = std::variant<T, Lagged, BroadcastClosed>;

namespace detail {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> ring;
  std::uint64_t head = 0;  // sequence number of ring.front()
  std::uint64_t next = 0;  // sequence number of the next value sent
  std::size_t receivers = 0;
  bool closed = false;
  WaitList waiters;
};
}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(std::move(other.next_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = std::move(other.next_);
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value, Lagged{n}, or BroadcastClosed. Loses nothing to `||`.
  [[nodiscard]] asio::awaitable<BroadcastResult<T>> recv() { return recv_impl(live(), next_); }

  // As recv() without waiting: nullopt when nothing is pending (and not closed).
  [[nodiscard]] std::optional<BroadcastResult<T>> try_recv() {
    std::lock_guard lock(live()->mu);
    return take(*state_, *next_);
  }

 private:
  template <typename>
  friend class Broadcast;
  using State = detail::BroadcastState<T>;
  BroadcastReceiver(std::shared_ptr<State> s, std::uint64_t next)
      : state_(std::move(s)), next_(std::make_shared<std::uint64_t>(next)) {}
  const std::shared_ptr<State>& live() const { return detail::live(state_, "BroadcastReceiver"); }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  static std::optional<BroadcastResult<T>> take(State& s, std::uint64_t& next) {
    if (next < s.head) {
      const std::uint64_t missed = s.head - next;
      next = s.head;
      return BroadcastResult<T>(std::in_place_type<Lagged>, Lagged{missed});
    }
    if (next < s.next) {
      BroadcastResult<T> r(std::in_place_index<0>, s.ring[static_cast<std::size_t>(next - s.head)]);
      ++next;
      return r;
    }
    if (s.closed) return BroadcastResult<T>(std::in_place_type<BroadcastClosed>);
    return std::nullopt;
  }

  // The wait shares the cursor, so moving (or dropping) the receiver while it waits is safe.
  static asio::awaitable<BroadcastResult<T>> recv_impl(std::shared_ptr<State> state,
                                                       std::shared_ptr<std::uint64_t> next) {
    for (;;) {
      co_await detail::throw_if_cancelled();
      const std::uint64_t want = *next;
      {
        std::lock_guard lock(state->mu);
        if (auto r = take(*state, *next)) co_return std::move(*r);
      }
      auto pending = [want](State& s) { return want < s.next || s.closed; };
      auto wait = detail::park(state, &State::waiters, pending, std::nullopt);
      co_await std::move(wait);
    }
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<std::uint64_t> next_;  // sequence number of the next value to take
};

template <typename T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  Broadcast(Broadcast&&) noexcept = default;
  Broadcast& operator=(Broadcast&&) noexcept = default;

  // Returns how many receivers exist; with none the value is dropped.
  std::size_t send(T value) {
    std::lock_guard lock(state_->mu);
    if (state_->receivers == 0) return 0;
    if (state_->ring.size() == state_->capacity) {
      state_->ring.pop_front();
      ++state_->head;
    }
    state_->ring.push_back(std::move(value));
    ++state_->next;
    state_->waiters.wake_all();
    return state_->receivers;
  }

  // A receiver of the values sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_.shared(), state_->next);
  }

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  using State = detail::BroadcastState<T>;

  detail::ClosingOwner<State> state_;
};

}  // namespace ovra::runtime
