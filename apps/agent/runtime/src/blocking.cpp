/*
 * Keeps, per Asio execution context, a service holding a pointer to the blocking thread pool and a
 * shared counter of blocking work under way. set_blocking_pool() must run before
 * blocking_pool_of() can find a pool; each InFlightMark counts one piece of work from its
 * construction until reset().
 */
#include "ovra/runtime/blocking.hpp"

#include <atomic>
#include <stdexcept>

namespace ovra::runtime {
namespace {

class BlockingPoolService : public asio::execution_context::service {
 public:
  using key_type = BlockingPoolService;
  static inline asio::execution_context::id id;  // NOLINT: Asio looks the key up by name

  explicit BlockingPoolService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx) {}

  std::atomic<asio::thread_pool*> pool{nullptr};
  const std::shared_ptr<detail::InFlight> in_flight = std::make_shared<detail::InFlight>();

 private:
  void shutdown() override {}
};

}  // namespace

void set_blocking_pool(asio::execution_context& ctx, asio::thread_pool& pool) {
  asio::use_service<BlockingPoolService>(ctx).pool.store(&pool);
}

namespace detail {

asio::thread_pool& blocking_pool_of(asio::execution_context& ctx) {
  asio::thread_pool* pool = nullptr;
  // has_service comes first, since use_service alone would add an empty service to a context that
  // never had a pool.
  if (asio::has_service<BlockingPoolService>(ctx)) {
    pool = asio::use_service<BlockingPoolService>(ctx).pool.load();
  }
  if (pool == nullptr) throw std::logic_error("run_blocking: no blocking pool for this context");
  return *pool;
}

std::shared_ptr<InFlight> in_flight_of(asio::execution_context& ctx) {
  return asio::use_service<BlockingPoolService>(ctx).in_flight;
}

InFlightMark::InFlightMark(asio::execution_context& ctx) : counter_(in_flight_of(ctx)) {
  std::lock_guard lock(counter_->mu);
  ++counter_->count;
}

void InFlightMark::reset() noexcept {
  if (!counter_) return;
  {
    std::lock_guard lock(counter_->mu);
    // The last mark out wakes every thread waiting on cv for the count to reach zero; a second
    // reset() returns early, as counter_ is then null.
    if (--counter_->count == 0) counter_->cv.notify_all();
  }
  counter_.reset();
}

}  // namespace detail
}  // namespace ovra::runtime
