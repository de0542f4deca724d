#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <utility>

#include "ovra/runtime/notify.hpp"

namespace ovra::application {

// A lock held across co_await by coroutines of one io thread (a std::mutex must not be held
// across a suspension). First come, first served: an unlock hands the lock straight to the
// oldest waiter, so a caller that locks again at once cannot overtake it. Not for use from
// other threads.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  [[nodiscard]] boost::asio::awaitable<Guard> lock() {
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      co_return Guard(this);
    }
    auto waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
    try {
      while (!waiter->granted) {
        auto granted = waiter->wake.notified();
        co_await std::move(granted);
      }
    } catch (...) {
      // A waiter cancelled after the lock was handed to it passes the lock on.
      if (waiter->granted) {
        unlock();
      } else {
        std::erase(waiters_, waiter);
      }
      throw;
    }
    co_return Guard(this);
  }

 private:
  struct Waiter {
    bool granted = false;
    runtime::Notify wake;
  };

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    next->wake.notify_one();
  }

  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace ovra::application
