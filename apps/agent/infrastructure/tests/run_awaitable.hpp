#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/testing/io_with_pool.hpp"

namespace ovra::infrastructure::testing {

// Runs one coroutine on an io_context of its own, with a blocking pool of its own, until it
// completes, and returns its result.
template <class T>
T run(boost::asio::awaitable<T> op) {
  runtime::testing::IoWithPool lanes;
  runtime::set_blocking_pool(lanes.io, lanes.pool);
  auto done = boost::asio::co_spawn(lanes.io, std::move(op), boost::asio::use_future);
  lanes.io.run();
  return done.get();
}

}  // namespace ovra::infrastructure::testing
