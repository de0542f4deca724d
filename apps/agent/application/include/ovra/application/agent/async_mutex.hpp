#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "ovra/runtime/notify.hpp"

namespace ovra::application {

// A lock held across co_await by coroutines of one io thread (a std::mutex must not be held
// across a suspension). Not for use from other threads.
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
    while (locked_) {
      auto released = released_.notified();
      co_await std::move(released);
    }
    locked_ = true;
    co_return Guard(this);
  }

 private:
  void unlock() {
    locked_ = false;
    released_.notify_one();
  }

  bool locked_ = false;
  runtime::Notify released_;
};

}  // namespace ovra::application
