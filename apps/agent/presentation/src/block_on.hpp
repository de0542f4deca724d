#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include "ovra/domain/os_error.hpp"
#include "ovra/runtime/runtime.hpp"

namespace ovra::presentation::detail {

// Runs one task on a new runtime and blocks the calling thread until it ends; the runtime goes
// with it. A runtime that cannot be built, or an exception escaping the task, is the error.
template <typename MakeTask>
std::expected<void, std::string> block_on(MakeTask make_task) {
  try {
    runtime::Runtime rt;
    rt.start();
    auto done = boost::asio::co_spawn(rt.executor(), make_task(), boost::asio::use_future);
    std::expected<void, std::string> result;
    try {
      result = done.get();
    } catch (const std::exception& e) {
      result = std::unexpected(domain::exception_text(e));
    }
    rt.shutdown();
    return result;
  } catch (const std::system_error& e) {
    return std::unexpected(domain::exception_text(e));
  }
}

}  // namespace ovra::presentation::detail
