#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>

namespace ovra::runtime::testing {

// An io_context and a blocking pool torn down in the one safe order: the pool's threads end
// first (one may still be inside its post back to `io`), and the pool itself outlives `io`,
// whose destruction ends coroutines still holding strands over the pool.
struct IoWithPool {
  explicit IoWithPool(std::size_t threads = 1) : pool(threads) {}
  IoWithPool(const IoWithPool&) = delete;
  IoWithPool& operator=(const IoWithPool&) = delete;
  ~IoWithPool() { pool.join(); }

  boost::asio::thread_pool pool;
  boost::asio::io_context io;
};

}  // namespace ovra::runtime::testing
