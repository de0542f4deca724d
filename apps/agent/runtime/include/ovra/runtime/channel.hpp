#pragma once

// First-in-first-out channels with many senders and one receiver.
//
//   auto [tx, rx] = bounded_channel<JobReport>(256);   // or unbounded_channel<Job>()
//   co_await tx.send(report);            // waits for room; Closed once the receiver is gone
//   std::optional<JobReport> r = co_await rx.recv();   // nullopt: every sender gone, drained
//
// Senders are copyable; the channel is closed for the receiver when the last sender is
// destroyed, and for senders when the receiver is. Values still buffered when the receiver goes
// are destroyed with it. All members may be called from any thread; awaiting ones from a coroutine
// on any executor; races with `||` only on one thread or a strand (see detail/wait.hpp).
//
// recv() never loses a value: it takes one only when its coroutine has not been cancelled, so
// it may be raced with `||`. ready() waits without taking anything, for the pattern
// "wait for any wake-up, then try_recv() each source".
//
// A moved-from Sender or Receiver may only be destroyed or assigned to; any other use throws
// std::logic_error.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ovra/runtime/detail/wait.hpp"

namespace ovra::runtime {

enum class SendError {
  Closed,  // the receiver is gone; the value was dropped
  Full,    // try_send on a full bounded channel; the value was dropped
};

enum class TryRecvError {
  Empty,   // nothing buffered now, senders remain
  Closed,  // nothing buffered and every sender is gone
};

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> buffer;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList recv_waiters;
  WaitList send_waiters;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity);
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(detail::live(other.state_, "Sender")) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Puts the value in at once, or fails: Full (bounded channel at capacity), Closed.
  [[nodiscard]] std::expected<void, SendError> try_send(T value) const {
    std::lock_guard lock(live()->mu);
    if (!state_->receiver_alive) return std::unexpected(SendError::Closed);
    if (state_->buffer.size() >= state_->capacity) return std::unexpected(SendError::Full);
    state_->buffer.push_back(std::move(value));
    state_->recv_waiters.wake_all();
    return {};
  }

  // Waits for room (bounded channels only ever wait); fails with Closed when the receiver is
  // gone, also while waiting.
  [[nodiscard]] asio::awaitable<std::expected<void, SendError>> send(T value) const {
    return send_impl(live(), std::move(value));
  }

  // True once the receiver is gone.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(live()->mu);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  using State = detail::ChannelState<T>;
  explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& live() const { return detail::live(state_, "Sender"); }

  void release() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0) state_->recv_waiters.wake_all();
  }

  static asio::awaitable<std::expected<void, SendError>> send_impl(std::shared_ptr<State> state,
                                                                   T value) {
    for (;;) {
      co_await detail::throw_if_cancelled();
      {
        std::lock_guard lock(state->mu);
        if (!state->receiver_alive) co_return std::unexpected(SendError::Closed);
        if (state->buffer.size() < state->capacity) {
          state->buffer.push_back(std::move(value));
          state->recv_waiters.wake_all();
          co_return std::expected<void, SendError>{};
        }
      }
      auto has_room = [](State& s) { return !s.receiver_alive || s.buffer.size() < s.capacity; };
      auto wait = detail::park(state, &State::send_waiters, has_room, std::nullopt);
      co_await std::move(wait);
    }
  }

  std::shared_ptr<State> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, or nullopt once the channel is closed and drained.
  [[nodiscard]] asio::awaitable<std::optional<T>> recv() { return recv_impl(live()); }

  [[nodiscard]] std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(live()->mu);
    if (!state_->buffer.empty()) return take(*state_);
    if (state_->senders == 0) return std::unexpected(TryRecvError::Closed);
    return std::unexpected(TryRecvError::Empty);
  }

  // Completes when a value is buffered or the channel is closed; takes nothing.
  [[nodiscard]] asio::awaitable<void> ready() const { return ready_impl(live()); }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(live()->mu);
    return state_->buffer.size();
  }

  // What ready() would complete with at once: a value is buffered or the channel is closed.
  [[nodiscard]] bool ready_now() const {
    std::lock_guard lock(live()->mu);
    return readable(*state_);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded_channel<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  using State = detail::ChannelState<T>;
  explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const std::shared_ptr<State>& live() const { return detail::live(state_, "Receiver"); }

  static bool readable(State& s) { return !s.buffer.empty() || s.senders == 0; }

  static T take(State& s) {
    T value = std::move(s.buffer.front());
    s.buffer.pop_front();
    s.send_waiters.wake_all();
    return value;
  }

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    dropped.swap(state_->buffer);
    state_->send_waiters.wake_all();
  }

  static asio::awaitable<std::optional<T>> recv_impl(std::shared_ptr<State> state) {
    for (;;) {
      co_await detail::throw_if_cancelled();
      {
        std::lock_guard lock(state->mu);
        if (!state->buffer.empty()) co_return take(*state);
        if (state->senders == 0) co_return std::nullopt;
      }
      co_await detail::park(state, &State::recv_waiters, readable, std::nullopt);
    }
  }

  static asio::awaitable<void> ready_impl(std::shared_ptr<State> state) {
    co_await detail::park(state, &State::recv_waiters, readable, std::nullopt);
  }

  std::shared_ptr<State> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(capacity, 1));
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ovra::runtime
