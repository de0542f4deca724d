#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "ovra/runtime/task.hpp"

namespace ovra::runtime::testing {

namespace asio = boost::asio;

// Starts a test coroutine; an exception escaping it fails the test.
inline void start(asio::io_context& io, asio::awaitable<void> body) {
  asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "test coroutine failed: " << describe(e);
  });
}

// Runs whatever is ready now, also after an earlier run ran out of work.
inline void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs until every task is done. The limit only turns a hang into a failure; no test waits for
// it to pass.
inline void run_all(asio::io_context& io, std::chrono::seconds limit = std::chrono::seconds(20)) {
  io.restart();
  io.run_for(limit);
  EXPECT_TRUE(io.stopped()) << "coroutines still parked after " << limit.count() << " s";
}

}  // namespace ovra::runtime::testing
