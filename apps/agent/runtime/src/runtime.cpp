#include "ovra/runtime/runtime.hpp"

#include <algorithm>
#include <stdexcept>

#include "ovra/runtime/blocking.hpp"

namespace ovra::runtime {

Runtime::Runtime(std::size_t blocking_threads)
    : io_(1), pool_(std::max<std::size_t>(blocking_threads, 1)), work_(io_.get_executor()) {
  set_blocking_pool(io_, pool_);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start() {
  std::lock_guard lock(mu_);
  if (io_thread_.joinable() || shut_down_) throw std::logic_error("Runtime::start: not startable");
  io_thread_ = std::thread([this] { io_.run(); });
}

void Runtime::run() { io_.run(); }

void Runtime::stop() { io_.stop(); }

void Runtime::shutdown() {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  io_.stop();
  if (io_thread_.joinable()) io_thread_.join();
  pool_.stop();
  pool_.join();
}

}  // namespace ovra::runtime
