/*
 * Tests CancelToken as a tree: cancelling a token reaches its descendants, including ones made
 * after the cancel, but never its ancestors or siblings, and copies share one flag. Waits on
 * cancelled() complete even when the cancel comes from another thread. sleep_for reports whether
 * the duration ran out or a cancel cut it short. A cancelled() wait that loses an || race leaves
 * nothing parked, so the io_context can run out of work. Coroutines are driven with start, poll
 * and run_all.
 */
#include "ovra/runtime/cancel_token.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "run_helper.hpp"

namespace ovra::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::poll;
using testing::run_all;
using testing::start;

TEST(CancelToken, CancellingAParentReachesEveryDescendantButNeverAnAncestor) {
  CancelToken root;
  CancelToken pass = root.child();
  CancelToken task = pass.child();
  CancelToken sibling = root.child();

  pass.cancel();
  EXPECT_TRUE(pass.is_cancelled());
  EXPECT_TRUE(task.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  CancelToken late = pass.child();  // made after the cancel
  EXPECT_TRUE(late.is_cancelled());

  CancelToken copy = sibling;  // copies share the flag
  root.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  root.cancel();  // idempotent
}

TEST(CancelToken, CancelledCompletesForWaitersOfTheTokenAndOfItsChildren) {
  asio::io_context io;
  CancelToken root;
  int woken = 0;
  auto waiter = [](CancelToken t, int* count) -> asio::awaitable<void> {
    co_await t.cancelled();
    ++*count;
  };
  start(io, waiter(root, &woken));
  start(io, waiter(root.child(), &woken));
  start(io, waiter(root.child().child(), &woken));
  poll(io);  // everyone parks
  EXPECT_EQ(woken, 0);

  // The thread gets a copy of root, and copies share the flag, so this one cancel reaches all
  // three parked waiters, the grandchild's among them.
  std::thread other([root] { root.cancel(); });  // wake-ups from another thread
  run_all(io);
  other.join();
  EXPECT_EQ(woken, 3);
}

TEST(CancelToken, SleepForEndsEarlyOnCancelAndReportsWhichHappened) {
  asio::io_context io;
  CancelToken elapsed_token, early_token, already_token;
  // This token is cancelled before its sleep begins, so that sleep_for yields false at once
  // despite its 1h duration.
  already_token.cancel();
  std::optional<bool> elapsed, early, already;
  auto sleeper = [](CancelToken t, std::chrono::steady_clock::duration d,
                    std::optional<bool>* out) -> asio::awaitable<void> {
    *out = co_await sleep_for(d, t);
  };
  start(io, sleeper(elapsed_token, 1ms, &elapsed));
  start(io, sleeper(early_token, 1h, &early));
  start(io, sleeper(already_token, 1h, &already));
  // This sleeps 2ms on a never-cancelled token and then cancels early_token, cutting its 1h sleep
  // short. The 1ms sleep has already ended by then and reports true.
  start(io, [](CancelToken t) -> asio::awaitable<void> {
    co_await sleep_for(2ms, CancelToken{});
    t.cancel();
  }(early_token));
  run_all(io);
  EXPECT_EQ(elapsed, true);
  EXPECT_EQ(early, false);
  EXPECT_EQ(already, false);
}

TEST(CancelToken, ALosingCancelledWaitLeavesNothingParked) {
  asio::io_context io;
  CancelToken token;
  std::size_t winner = 99;
  start(io, [](CancelToken t, std::size_t* out) -> asio::awaitable<void> {
    auto wait = t.cancelled();
    auto nap = sleep_for(1ms, CancelToken{});
    // Index 0 is the cancel wait and index 1 the 1ms nap. Nobody cancels, so the nap wins and ||
    // cancels the other wait.
    auto r = co_await (std::move(wait) || std::move(nap));
    *out = r.index();
  }(token, &winner));
  run_all(io);  // would hang if the losing wait stayed parked
  EXPECT_EQ(winner, 1u);
  token.cancel();  // nobody left to wake
}

}  // namespace
}  // namespace ovra::runtime
