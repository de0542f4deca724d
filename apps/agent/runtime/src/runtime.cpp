#include "ovra/runtime/runtime.hpp"

#include <algorithm>
#include <stdexcept>

#include "ovra/runtime/blocking.hpp"

namespace ovra::runtime {

Runtime::Runtime(std::size_t blocking_threads)
    : io_(1),
      pool_(std::max<std::size_t>(blocking_threads, 1)),
      work_(io_.get_executor()),
      in_flight_(detail::in_flight_of(io_)) {
  set_blocking_pool(io_, pool_);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start() {
  std::lock_guard lock(mu_);
  if (io_thread_.joinable() || shut_down_) throw std::logic_error("Runtime::start: not startable");
  {
    // Counted before the thread exists, so a shutdown() right after start() waits for it.
    std::lock_guard count(in_flight_->mu);
    ++runners_;
  }
  io_thread_ = std::thread([this] { run_counted(); });
}

void Runtime::run() {
  {
    std::lock_guard count(in_flight_->mu);
    ++runners_;
  }
  run_counted();
}

// Caller has counted itself in runners_.
void Runtime::run_counted() {
  struct Leave {
    explicit Leave(Runtime* r) : rt(r) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() {
      std::lock_guard count(rt->in_flight_->mu);
      --rt->runners_;
      rt->in_flight_->cv.notify_all();
    }
    Runtime* rt;
  } leave(this);
  io_.run();
}

void Runtime::stop() { io_.stop(); }

void Runtime::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(in_flight_->mu);
  while (in_flight_->count > 0 && std::chrono::steady_clock::now() < deadline) {
    if (runners_ > 0) {
      // Woken when the count reaches zero or the io_context's runner leaves.
      in_flight_->cv.wait_until(lock, deadline);
      continue;
    }
    // Nobody runs the io_context: the completions run here.
    lock.unlock();
    io_.restart();
    io_.run_one_until(deadline);
    lock.lock();
  }
}

void Runtime::shutdown(std::chrono::steady_clock::duration drain_limit) {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  shut_down_ = true;
  drain(std::chrono::steady_clock::now() + drain_limit);
  work_.reset();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
  pool_.stop();
  pool_.join();
}

}  // namespace ovra::runtime
