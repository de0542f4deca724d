#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace ovra::application {

// The application objects that call stores belong to the io thread: the stores take no lock.
// The first call binds the object to its thread; a later call from another thread is a bug
// (asserted in debug builds).
class IoThreadAffinity {
 public:
  void check() const noexcept {
#ifndef NDEBUG
    const auto here = std::this_thread::get_id();
    std::thread::id expected{};
    if (owner_.compare_exchange_strong(expected, here)) return;
    assert(expected == here && "called off the io thread");
#endif
  }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace ovra::application
