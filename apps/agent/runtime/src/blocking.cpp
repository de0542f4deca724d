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
  if (asio::has_service<BlockingPoolService>(ctx)) {
    pool = asio::use_service<BlockingPoolService>(ctx).pool.load();
  }
  if (pool == nullptr) throw std::logic_error("run_blocking: no blocking pool for this context");
  return *pool;
}

}  // namespace detail
}  // namespace ovra::runtime
