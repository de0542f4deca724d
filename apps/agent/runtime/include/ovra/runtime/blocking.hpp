#pragma once

// Runs blocking work (printer calls, spooler writes, transfers) on the blocking pool and hands
// the result back to the awaiting coroutine on its own executor. An exception thrown by the
// work is rethrown to the awaiter.
//
//   auto op = run_blocking(
//       [sink = std::move(sink), data = std::move(content)]() mutable { return sink->print(data);
//       });
//   std::expected<void, PrintError> r = co_await std::move(op);   // named first (g++ 12)
//
// The work always runs to its end; cancelling the awaiter does not interrupt it. The function
// object moves to the pool thread and is destroyed there.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace ovra::runtime {

namespace asio = boost::asio;

// Makes `pool` the blocking pool of coroutines running on `ctx` (Runtime does this for its own
// io_context). The pool must outlive every run_blocking call made from `ctx`.
void set_blocking_pool(asio::execution_context& ctx, asio::thread_pool& pool);

namespace detail {

// The pool registered for an execution context; throws std::logic_error when there is none.
asio::thread_pool& blocking_pool_of(asio::execution_context& ctx);

template <typename F>
asio::awaitable<std::invoke_result_t<F&>> call_on_pool(F f) {
  co_return f();
}

}  // namespace detail

// Runs `f` on `pool`.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool::executor_type pool, F f) {
  auto op = asio::co_spawn(pool, detail::call_on_pool(std::move(f)), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Runs `f` on the blocking pool registered for the caller's execution context.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::execution_context& ctx = asio::query(ex, asio::execution::context);
  asio::thread_pool::executor_type pool = detail::blocking_pool_of(ctx).get_executor();
  auto op = run_blocking(pool, std::move(f));
  co_return co_await std::move(op);
}

}  // namespace ovra::runtime
