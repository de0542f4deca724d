#pragma once

// Runs a multi-step operation to its end even when the awaiting coroutine is cancelled (the
// losing side of `||`, a cancelled slot), where stopping between two steps would lose or repeat
// work: a removal without its history line, a print without its saved outcome.
//
//   auto steps = shielded(cancel_steps(job_id));   // the steps, as a coroutine of their own
//   auto outcome = co_await std::move(steps);
//
// The steps run as a coroutine of their own on the caller's executor, out of reach of the
// caller's cancellation; the caller resumes when they are done and then sees its cancellation at
// its next co_await. A caller already cancelled does not start them. Asio keeps one cancellation
// state per spawned coroutine, shared by every frame it awaits, so resetting it inside a nested
// call would leave the caller's cancellation switched off as well; a coroutine of their own does
// not.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace ovra::runtime {

namespace asio = boost::asio;

template <typename T>
asio::awaitable<T> shielded(asio::awaitable<T> steps) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto run =
      asio::co_spawn(ex, std::move(steps),
                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(run);
}

}  // namespace ovra::runtime
