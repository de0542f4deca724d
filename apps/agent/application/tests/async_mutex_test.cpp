/*
 * Tests AsyncMutex with coroutines on one io_context, stepping it by hand with poll so each holder
 * and waiter is in place before the next event. runtime::Notify objects act as gates that keep a
 * coroutine holding the lock until the test fires them. One test checks that the lock is handed
 * over in request order. The other checks that a waiter cancelled through operator|| never stops
 * the last waiter from running.
 */
#include "ovra/application/agent/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ovra/runtime/notify.hpp"

namespace ovra::application {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;

void spawn(asio::io_context& io, asio::awaitable<void> task) {
  // Rethrowing in the completion handler makes a failed coroutine escape from io.run() and fail
  // the test, instead of being dropped as asio::detached would do.
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// A holder that unlocks and at once locks again must queue behind a caller already waiting.
TEST(AsyncMutex, TheLockGoesToWaitersInTheOrderTheyAsked) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  runtime::Notify release;

  auto holder = [](AsyncMutex& m, std::vector<std::string>& seen,
                   runtime::Notify& go) -> asio::awaitable<void> {
    {
      auto guard = co_await m.lock();
      seen.push_back("A1");
      co_await go.notified();
    }
    auto again = co_await m.lock();
    seen.push_back("A2");
  };
  auto waiter = [](AsyncMutex& m, std::vector<std::string>& seen,
                   std::string name) -> asio::awaitable<void> {
    auto guard = co_await m.lock();
    seen.push_back(name);
  };
  spawn(io, holder(mutex, order, release));
  // Runs the holder until it takes the lock and suspends on the gate, so B and C below must queue.
  io.poll();
  spawn(io, waiter(mutex, order, "B"));
  spawn(io, waiter(mutex, order, "C"));
  io.poll();
  release.notify_one();
  io.run();

  // A2 comes last because the holder re-locks only after B and C were already queued.
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B", "C", "A2"}));
}

// A waiter cancelled while queued leaves the queue; one cancelled after the lock was handed to
// it passes the lock on instead of keeping it.
TEST(AsyncMutex, ACancelledWaiterNeverKeepsTheLock) {
  // The same scenario runs twice, cancelling before and after the lock reaches the quitter.
  for (const bool cancel_after_handoff : {false, true}) {
    SCOPED_TRACE(cancel_after_handoff ? "cancelled after the hand-off" : "cancelled while queued");
    asio::io_context io;
    AsyncMutex mutex;
    std::vector<std::string> order;
    runtime::Notify release;
    runtime::Notify stop;

    auto holder = [](AsyncMutex& m, runtime::Notify& go) -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      co_await go.notified();
    };
    auto quitter = [](AsyncMutex& m, std::vector<std::string>& seen,
                      runtime::Notify& quit) -> asio::awaitable<void> {
      auto take = [](AsyncMutex& mm, std::vector<std::string>& s) -> asio::awaitable<void> {
        auto guard = co_await mm.lock();
        s.push_back("quitter");
      };
      // When stop fires first, operator|| cancels take while it is waiting for the lock or just
      // after it got it.
      co_await (take(m, seen) || quit.notified());
    };
    auto waiter = [](AsyncMutex& m, std::vector<std::string>& seen) -> asio::awaitable<void> {
      auto guard = co_await m.lock();
      seen.push_back("last");
    };
    spawn(io, holder(mutex, release));
    io.poll();
    spawn(io, quitter(mutex, order, stop));
    spawn(io, waiter(mutex, order));
    io.poll();
    if (cancel_after_handoff) {
      // The release hands the lock to the quitter; the stop lands before it resumes.
      release.notify_one();
      stop.notify_one();
    } else {
      // Polling between stop and release lets the cancellation finish while the quitter is still
      // queued.
      stop.notify_one();
      io.poll();
      release.notify_one();
    }
    io.run();

    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "last");
  }
}

}  // namespace
}  // namespace ovra::application
