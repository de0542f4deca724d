#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <expected>
#include <string>
#include <utility>

#include "ovra/runtime/runtime.hpp"

namespace ovra::presentation::detail {

// Runs one task on a new runtime and blocks the calling thread until it ends; the runtime goes
// with it. An exception escaping the task becomes its error.
template <typename MakeTask>
std::expected<void, std::string> block_on(MakeTask make_task) {
  runtime::Runtime rt;
  rt.start();
  auto done = boost::asio::co_spawn(rt.executor(), make_task(), boost::asio::use_future);
  std::expected<void, std::string> result;
  try {
    result = done.get();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  rt.shutdown();
  return result;
}

}  // namespace ovra::presentation::detail
