#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

namespace ovra::ipc_client::testing {

// Starts `body` on `ex` and hands its result to the test thread, which meanwhile plays the
// other side of the socket.
template <class Executor, class T>
std::future<T> start(const Executor& ex, boost::asio::awaitable<T> body) {
  return boost::asio::co_spawn(ex, std::move(body), boost::asio::use_future);
}

// The result, or a failure after the guard limit.
template <class T>
T get(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish");
  }
  return f.get();
}

}  // namespace ovra::ipc_client::testing
