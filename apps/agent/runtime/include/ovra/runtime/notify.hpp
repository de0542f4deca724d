#pragma once

// A wake-up signal without data.
//
//   notify_one():     wakes the oldest waiter; with nobody waiting, stores one permit (several
//                     calls collapse into one) that the next notified() takes at once.
//   notify_waiters(): wakes everyone waiting right now; stores nothing.
//
// A waiter that is handed a notify_one() but loses an `||` race passes it on (to the next
// waiter, or back as the stored permit). All members may be called from any thread; notified() from
// a coroutine on any executor; races with `||` only on one thread or a strand (see
// detail/wait.hpp).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>

#include "ovra/runtime/detail/wait.hpp"

namespace ovra::runtime {

class Notify {
 public:
  Notify();

  void notify_one() const;
  void notify_waiters() const;
  [[nodiscard]] asio::awaitable<void> notified() const;

  struct State {
    std::mutex mu;
    bool permit = false;
    detail::WaitList waiters;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ovra::runtime
