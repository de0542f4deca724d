#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ovra/runtime/blocking.hpp"

namespace ovra::infrastructure::testing {

// Runs one coroutine on an io_context of its own, with a blocking pool of its own, until it
// completes, and returns its result.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::thread_pool pool(1);
  boost::asio::io_context io;
  runtime::set_blocking_pool(io, pool);
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  // The pool thread may still be inside its post back to `io` when run() returns: the
  // io_context goes first, so the pool must be done before then.
  pool.join();
  return done.get();
}

}  // namespace ovra::infrastructure::testing
