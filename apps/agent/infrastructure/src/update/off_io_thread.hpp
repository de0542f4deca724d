#pragma once

// Disk and program work of the update machinery (files of up to 64 MiB hashed and flushed,
// dpkg-query, systemd-run) kept off the io thread, so pings and heartbeats never wait on it.

#include <boost/asio/awaitable.hpp>
#include <type_traits>
#include <utility>

#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/shield.hpp"

namespace ovra::infrastructure::detail {

// Runs `f` on the blocking pool to its end: a cancelled caller waits for it rather than leaving
// a half-written file behind or racing the pool's completion.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> off_io_thread(F f) {
  auto work = runtime::shielded(runtime::run_blocking(std::move(f)));
  co_return co_await std::move(work);
}

}  // namespace ovra::infrastructure::detail
