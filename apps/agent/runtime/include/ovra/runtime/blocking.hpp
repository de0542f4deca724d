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
// The work always runs to its end; cancelling the awaiter (e.g. the losing side of `||`) does not
// interrupt it and the awaiter resumes only once it is done, so a time limit on blocking work
// belongs inside the work (poll time-outs, transfer limits). The function object moves to the
// pool thread and is destroyed there.
//
// Each call counts as in flight for the caller's execution context from its start until its
// completion has run there (up to the awaiter's next suspension): Runtime::shutdown lets that
// count reach zero before it stops anything, so a finished print or a queued store write is not
// dropped on the way back.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ovra::runtime {

namespace asio = boost::asio;

// Makes `pool` the blocking pool of coroutines running on `ctx` (Runtime does this for its own
// io_context). The pool must outlive every run_blocking call made from `ctx`.
void set_blocking_pool(asio::execution_context& ctx, asio::thread_pool& pool);

namespace detail {

// The pool registered for an execution context; throws std::logic_error when there is none.
asio::thread_pool& blocking_pool_of(asio::execution_context& ctx);

// Blocking calls of one execution context still under way (see above).
struct InFlight {
  std::mutex mu;
  std::condition_variable cv;  // notified when `count` drops to zero
  std::size_t count = 0;
};

std::shared_ptr<InFlight> in_flight_of(asio::execution_context& ctx);

// One call's share of the count, from construction until reset() or destruction.
class InFlightMark {
 public:
  explicit InFlightMark(asio::execution_context& ctx);
  InFlightMark(InFlightMark&&) noexcept = default;
  InFlightMark& operator=(InFlightMark&&) = delete;
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;
  ~InFlightMark() { reset(); }
  void reset() noexcept;

 private:
  std::shared_ptr<InFlight> counter_;
};

// What the work ended with: its value (none for void), or the exception it threw.
template <typename R>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

template <typename F>
Outcome<std::invoke_result_t<F&>> invoke_catching(F& f) {
  using R = std::invoke_result_t<F&>;
  Outcome<R> out;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      out.value.emplace();
    } else {
      out.value.emplace(f());
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

}  // namespace detail

// Runs `f` on `pool` (the blocking pool or a strand of it). The operation installs no
// cancellation handler: a cancelled awaiter (the losing side of `||`) still waits for the work,
// which is never interrupted halfway.
template <typename Executor, typename F>
requires asio::execution::is_executor<Executor>::value asio::awaitable<std::invoke_result_t<F&>>
run_blocking(Executor pool, F f) {
  using R = std::invoke_result_t<F&>;
  auto initiate = [pool](auto handler, F work) mutable {
    auto resume = asio::make_work_guard(asio::get_associated_executor(handler));
    detail::InFlightMark mark(asio::query(resume.get_executor(), asio::execution::context));
    asio::post(pool, [h = std::move(handler), resume = std::move(resume), mark = std::move(mark),
                      w = std::optional<F>(std::move(work))]() mutable {
      auto out = std::make_shared<detail::Outcome<R>>(detail::invoke_catching(*w));
      w.reset();  // destroyed here, on the pool thread
      auto ex = resume.get_executor();
      // The only reference travels to the io thread, so the result dies there.
      asio::post(ex, [h = std::move(h), out = std::move(out), resume = std::move(resume),
                      mark = std::move(mark)]() mutable {
        std::move(h)(std::move(out));
        mark.reset();  // after the awaiter ran on to its next suspension
      });
    });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&,
                                 void(std::shared_ptr<detail::Outcome<R>>)>(
      std::move(initiate), asio::use_awaitable, std::move(f));
  std::shared_ptr<detail::Outcome<R>> out = co_await std::move(op);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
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
