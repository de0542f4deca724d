#pragma once

// A tree of cancellation flags. Cancelling a token cancels every token made from it with
// child(); a child never cancels its parent. Handles are cheap shared copies: all copies of a
// token see the same flag. Every member may be called from any thread.
//
//   asio::awaitable<void> task(CancelToken token) {
//     while (co_await sleep_for(std::chrono::seconds(5), token)) { ... }
//   }

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "ovra/runtime/detail/wait.hpp"
#include "ovra/runtime/time_source.hpp"

namespace ovra::runtime {

class CancelToken {
 public:
  CancelToken();

  // A new token cancelled together with this one (at once when this one already is).
  [[nodiscard]] CancelToken child() const;

  // Idempotent; wakes every coroutine waiting on this token or a descendant.
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const noexcept;

  // Completes once the token is cancelled. Like any Asio operation it throws
  // operation_aborted when the awaiting coroutine itself is cancelled (the losing side of `||`).
  [[nodiscard]] asio::awaitable<void> cancelled() const;

  struct State;

 private:
  friend asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline,
                                           CancelToken token);

  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct CancelToken::State {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  std::vector<std::weak_ptr<State>> children;  // guarded by mu
  // Keeps the chain to the root alive while a descendant lives, even when the tokens in
  // between were dropped.
  std::shared_ptr<State> parent;
  detail::WaitList waiters;  // guarded by mu
};

// Sleeps for `duration`; returns true when it elapsed, false as soon as `token` is cancelled
// (also when it already was).
[[nodiscard]] asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                              CancelToken token);

// Same with an absolute deadline, for limits shared by several waits.
[[nodiscard]] asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline,
                                                CancelToken token);

// The same two on `time` instead of the steady clock.
[[nodiscard]] asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                              CancelToken token, std::shared_ptr<TimeSource> time);
[[nodiscard]] asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline,
                                                CancelToken token,
                                                std::shared_ptr<TimeSource> time);

}  // namespace ovra::runtime
