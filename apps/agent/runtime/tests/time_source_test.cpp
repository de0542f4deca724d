#include "ovra/runtime/time_source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/interval.hpp"
#include "ovra/runtime/notify.hpp"
#include "ovra/runtime/task.hpp"
#include "ovra/runtime/testing/manual_clock.hpp"
#include "run_helper.hpp"

namespace ovra::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::ManualClock;
using testing::poll;
using testing::run_all;
using testing::start;
using time_point = TimeSource::time_point;

// Waits until `at`, then notes its name and the time it woke at (relative to the start).
asio::awaitable<void> wake_at(std::shared_ptr<ManualClock> clock, time_point at, std::string name,
                              std::vector<std::string>* log) {
  co_await clock->wait_until(at);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() -
                                                                        ManualClock::kSteadyStart);
  log->push_back(name + "@" + std::to_string(ms.count()));
}

TEST(ManualClock, AdvanceWakesWhatIsDueInDeadlineOrderAndNothingElse) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(io);
  const time_point t0 = clock->steady_now();
  std::vector<std::string> log;
  start(io, wake_at(clock, t0 + 2s, "a", &log));
  start(io, wake_at(clock, t0 + 1s, "b", &log));
  start(io, wake_at(clock, t0 + 2s, "c", &log));  // same deadline as a: after a
  start(io, wake_at(clock, t0 + 5s, "d", &log));
  start(io, wake_at(clock, t0 - 1s, "past", &log));  // already due: at once, no advance
  poll(io);
  EXPECT_EQ(log, std::vector<std::string>{"past@0"});
  EXPECT_EQ(clock->waiting(), 4u);
  EXPECT_EQ(clock->next_deadline(), t0 + 1s);

  poll(io);  // time does not move by itself
  EXPECT_EQ(clock->steady_now(), t0);

  clock->advance(999ms);
  EXPECT_EQ(log.size(), 1u);
  clock->advance(1001ms);  // to exactly 2 s
  EXPECT_EQ(log, (std::vector<std::string>{"past@0", "b@1000", "a@2000", "c@2000"}));
  EXPECT_EQ(clock->steady_now(), t0 + 2s);
  EXPECT_EQ(clock->wall_now(), ManualClock::kWallStart + 2s);  // the wall moves along
  EXPECT_EQ(clock->next_deadline(), t0 + 5s);

  clock->set_wall(ManualClock::kWallStart - 1h);  // a corrected wall clock wakes nothing
  poll(io);
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(clock->steady_now(), t0 + 2s);
  clock->advance(1h);
  EXPECT_EQ(log.back(), "d@5000");
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_EQ(clock->wall_now(), ManualClock::kWallStart);
  EXPECT_THROW(clock->advance(-1ms), std::invalid_argument);
}

// A task woken inside a step waits again from its wake-up time and is woken again within the
// same step; a task woken by something else sees the time of the step it ran in.
TEST(ManualClock, ATaskWaitingAgainWithinOneAdvanceSeesTheTimeOfEachWakeUp) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(io);
  std::vector<std::string> log;
  start(io,
        [](std::shared_ptr<ManualClock> c, std::vector<std::string>* out) -> asio::awaitable<void> {
          for (int i = 0; i < 3; ++i) {
            co_await c->wait_for(700ms);
            out->push_back(std::to_string((c->steady_now() - ManualClock::kSteadyStart) / 1ms));
          }
        }(clock, &log));
  poll(io);
  clock->advance(1500ms);
  EXPECT_EQ(log, (std::vector<std::string>{"700", "1400"}));
  EXPECT_EQ(clock->next_deadline(), ManualClock::kSteadyStart + 2100ms);
  clock->advance(600ms);
  EXPECT_EQ(log.back(), "2100");
  EXPECT_TRUE(io.stopped());  // the task ended; nothing left parked
}

TEST(ManualClock, AWaitThatLosesARaceOrIsCancelledLeavesNothingWaiting) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(io);
  auto notify = std::make_shared<Notify>();
  std::size_t winner = 99;
  start(io,
        [](std::shared_ptr<ManualClock> c, std::shared_ptr<Notify> n,
           std::size_t* out) -> asio::awaitable<void> {
          auto due = c->wait_for(1h);
          auto woken = n->notified();
          auto r = co_await (std::move(due) || std::move(woken));
          *out = r.index();
        }(clock, notify, &winner));
  poll(io);
  EXPECT_EQ(clock->waiting(), 1u);
  notify->notify_one();
  poll(io);
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(clock->waiting(), 0u);

  // The clock winning the race takes no permit from the other side.
  start(io,
        [](std::shared_ptr<ManualClock> c, std::shared_ptr<Notify> n,
           std::size_t* out) -> asio::awaitable<void> {
          auto due = c->wait_for(1s);
          auto woken = n->notified();
          auto r = co_await (std::move(due) || std::move(woken));
          *out = r.index();
        }(clock, notify, &winner));
  poll(io);
  clock->advance(1s);
  EXPECT_EQ(winner, 0u);

  // A cancellation slot ends the wait with operation_aborted.
  asio::cancellation_signal signal;
  std::string outcome;
  asio::co_spawn(
      io,
      [](std::shared_ptr<ManualClock> c) -> asio::awaitable<void> {
        co_await c->wait_for(1s);
      }(clock),
      asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
          outcome = "completed";
        } catch (const boost::system::system_error& err) {
          outcome = err.code() == asio::error::operation_aborted ? "aborted" : "other";
        }
      }));
  poll(io);
  EXPECT_EQ(clock->waiting(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_EQ(outcome, "aborted");
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_TRUE(io.stopped());
}

// advance() runs only its own io_context: a wait parked from another one would neither run in
// step nor be safe from a wake-up that comes before it parks, so it is refused.
TEST(ManualClock, AWaitOutsideItsIoContextIsRefused) {
  asio::io_context io;
  asio::io_context other;
  auto clock = std::make_shared<ManualClock>(io);
  std::string outcome = "running";
  asio::co_spawn(
      other,
      [](std::shared_ptr<ManualClock> c) -> asio::awaitable<void> {
        co_await c->wait_for(1s);
      }(clock),
      [&outcome](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
          outcome = "completed";
        } catch (const std::logic_error&) {
          outcome = "refused";
        } catch (...) {
          outcome = "other";
        }
      });
  poll(other);
  EXPECT_EQ(outcome, "refused");
  EXPECT_EQ(clock->waiting(), 0u);
}

TEST(ManualClock, IntervalSleepAndJoinRunOnIt) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>(io);
  const time_point t0 = clock->steady_now();
  std::vector<std::string> log;
  std::function<void(std::string)> note = [&log, clock](std::string what) {
    log.push_back(what + "@" +
                  std::to_string((clock->steady_now() - ManualClock::kSteadyStart) / 1s));
  };

  // Started two periods ago: the ticks of -20 s, -10 s and now at once, then one per period.
  Interval interval(10s, t0 - 20s, clock);
  CancelToken stop;
  start(io,
        [](Interval* iv, CancelToken s,
           std::function<void(std::string)>* out) -> asio::awaitable<void> {
          for (;;) {
            auto tick = iv->tick();
            auto stopped = s.cancelled();
            auto r = co_await (std::move(tick) || std::move(stopped));
            if (r.index() == 1) co_return;
            (*out)("tick");
          }
        }(&interval, stop, &note));
  poll(io);
  EXPECT_EQ(log, (std::vector<std::string>{"tick@0", "tick@0", "tick@0"}));
  clock->advance(25s);
  EXPECT_EQ(log, (std::vector<std::string>{"tick@0", "tick@0", "tick@0", "tick@10", "tick@20"}));
  interval.reset();  // from the clock's now
  EXPECT_EQ(interval.next_tick(), t0 + 35s);
  stop.cancel();
  poll(io);
  EXPECT_EQ(interval.next_tick(), t0 + 35s);  // the cancelled tick consumed nothing
  log.clear();

  CancelToken early;
  std::optional<bool> elapsed, cancelled;
  start(io, [](std::shared_ptr<ManualClock> c, std::optional<bool>* out) -> asio::awaitable<void> {
    *out = co_await sleep_for(3s, CancelToken{}, c);
  }(clock, &elapsed));
  start(io,
        [](std::shared_ptr<ManualClock> c, CancelToken t,
           std::optional<bool>* out) -> asio::awaitable<void> {
          *out = co_await sleep_until(c->steady_now() + 1h, t, c);
        }(clock, early, &cancelled));
  poll(io);
  clock->advance(2999ms);
  EXPECT_FALSE(elapsed.has_value());
  clock->advance(1ms);
  EXPECT_EQ(elapsed, true);
  early.cancel();
  poll(io);
  EXPECT_EQ(cancelled, false);

  // join_for times out exactly at its limit, and reports a task that ended before it.
  CancelToken finish;
  TaskHandle task = spawn(
      io.get_executor(),
      [](CancelToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(finish), "held");
  std::vector<JoinStatus> statuses;
  start(io,
        [](TaskHandle h, std::shared_ptr<ManualClock> c,
           std::vector<JoinStatus>* out) -> asio::awaitable<void> {
          out->push_back(co_await h.join_for(5s, c));
          out->push_back(co_await h.join_until(c->steady_now() + 5s, c));
        }(task, clock, &statuses));
  poll(io);
  clock->advance(4999ms);
  EXPECT_TRUE(statuses.empty());
  clock->advance(1ms);
  EXPECT_EQ(statuses, std::vector<JoinStatus>{JoinStatus::TimedOut});
  finish.cancel();
  poll(io);
  EXPECT_EQ(statuses, (std::vector<JoinStatus>{JoinStatus::TimedOut, JoinStatus::Finished}));
  EXPECT_EQ(clock->waiting(), 0u);
}

// A sleep or a join cancelled through the awaiting coroutine ends with operation_aborted, as on
// the steady clock, whichever clock it runs on: not with the two aborted sides of a race.
TEST(TimeSource, ASleepOrJoinCancelledByItsCallerThrowsOperationAborted) {
  asio::io_context io;
  auto manual = std::make_shared<ManualClock>(io);
  auto real = std::make_shared<RealTimeSource>();
  CancelToken never;
  TaskHandle held = spawn(
      io.get_executor(),
      [](CancelToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(never), "held");
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>()> wait;
  };
  const std::vector<Case> cases = {
      {"sleep_for on the steady clock",
       [never]() -> asio::awaitable<void> { (void)co_await sleep_for(1h, never); }},
      {"sleep_for on a manual clock",
       [never, manual]() -> asio::awaitable<void> { (void)co_await sleep_for(1h, never, manual); }},
      {"sleep_until on the real source",
       [never, real]() -> asio::awaitable<void> {
         (void)co_await sleep_until(real->steady_now() + 1h, never, real);
       }},
      {"join_for on the steady clock",
       [held]() -> asio::awaitable<void> { (void)co_await held.join_for(1h); }},
      {"join_for on a manual clock",
       [held, manual]() -> asio::awaitable<void> { (void)co_await held.join_for(1h, manual); }},
      {"join_until on the real source",
       [held, real]() -> asio::awaitable<void> {
         (void)co_await held.join_until(real->steady_now() + 1h, real);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::cancellation_signal signal;
    std::string outcome = "running";
    asio::co_spawn(io, c.wait(),
                   asio::bind_cancellation_slot(signal.slot(), [&outcome](std::exception_ptr e) {
                     try {
                       if (e) std::rethrow_exception(e);
                       outcome = "completed";
                     } catch (const boost::system::system_error& err) {
                       outcome = err.code() == asio::error::operation_aborted ? "aborted" : "other";
                     } catch (const std::exception& err) {
                       outcome = err.what();
                     }
                   }));
    poll(io);
    EXPECT_EQ(outcome, "running");
    signal.emit(asio::cancellation_type::terminal);
    poll(io);
    EXPECT_EQ(outcome, "aborted");
  }
  EXPECT_EQ(manual->waiting(), 0u);
  never.cancel();
  run_all(io);
}

// The real source on its timers: a deadline in the past completes at once, and a wait an hour
// away loses its race to a cancelled token without holding the io_context.
TEST(RealTimeSource, WaitsOnTheSteadyClockAndLosesRacesCleanly) {
  asio::io_context io;
  auto time = std::make_shared<RealTimeSource>();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(time->steady_now(), before);
  EXPECT_LE(std::chrono::abs(time->wall_now() - std::chrono::system_clock::now()), 1min);

  bool past = false;
  std::size_t winner = 99;
  std::optional<bool> slept;
  CancelToken cancelled;
  cancelled.cancel();
  start(io, [](std::shared_ptr<RealTimeSource> t, bool* out) -> asio::awaitable<void> {
    co_await t->wait_until(t->steady_now() - 1s);
    *out = true;
  }(time, &past));
  start(io,
        [](std::shared_ptr<RealTimeSource> t, CancelToken c,
           std::size_t* out) -> asio::awaitable<void> {
          auto due = t->wait_for(1h);
          auto stopped = c.cancelled();
          auto r = co_await (std::move(due) || std::move(stopped));
          *out = r.index();
        }(time, cancelled, &winner));
  start(io,
        [](std::shared_ptr<RealTimeSource> t, CancelToken c,
           std::optional<bool>* out) -> asio::awaitable<void> {
          *out = co_await sleep_for(1h, c, t);
        }(time, cancelled, &slept));
  run_all(io);
  EXPECT_TRUE(past);
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(slept, false);
}

}  // namespace
}  // namespace ovra::runtime
