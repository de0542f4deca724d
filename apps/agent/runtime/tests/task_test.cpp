// Tasks, the blocking pool, intervals and the Runtime object.
#include "ovra/runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/interval.hpp"
#include "ovra/runtime/runtime.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "run_helper.hpp"

namespace ovra::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::poll;
using testing::run_all;
using testing::start;

// Captures reports of failed tasks for one test.
class TaskErrors : public ::testing::Test {
 protected:
  void SetUp() override {
    set_task_error_handler([this](std::string_view name, std::exception_ptr e) {
      reports_.push_back(std::string(name) + ": " + describe(e));
    });
  }
  void TearDown() override { set_task_error_handler(nullptr); }
  std::vector<std::string> reports_;
};

asio::awaitable<void> wait_then_maybe_throw(CancelToken token, bool fail) {
  co_await token.cancelled();
  if (fail) throw std::runtime_error("boom");
}

TEST_F(TaskErrors, JoinForTimesOutOnARunningTaskAndFinishesOnceItEnds) {
  asio::io_context io;
  CancelToken token;
  TaskHandle quiet = spawn(io.get_executor(), wait_then_maybe_throw(token, false), "quiet");
  TaskHandle failing = spawn(io.get_executor(), wait_then_maybe_throw(token, true), "failing");
  std::vector<JoinStatus> statuses;
  start(io,
        [](TaskHandle a, TaskHandle b, CancelToken t,
           std::vector<JoinStatus>* out) -> asio::awaitable<void> {
          out->push_back(co_await a.join_for(1ms));  // still running
          t.cancel();
          out->push_back(co_await a.join_for(1h));
          out->push_back(co_await b.join_until(std::chrono::steady_clock::now() + 1h));
          co_await b.join();  // already finished: at once
        }(quiet, failing, token, &statuses));
  run_all(io);
  EXPECT_EQ(statuses, (std::vector<JoinStatus>{JoinStatus::TimedOut, JoinStatus::Finished,
                                               JoinStatus::Finished}));
  EXPECT_TRUE(quiet.is_finished());
  EXPECT_EQ(quiet.error(), nullptr);
  EXPECT_EQ(describe(failing.error()), "boom");
  EXPECT_EQ(reports_, (std::vector<std::string>{"failing: boom"}));
}

TEST_F(TaskErrors, ADetachedTaskThatFailsIsReported) {
  asio::io_context io;
  CancelToken token;
  token.cancel();
  (void)spawn(io.get_executor(), wait_then_maybe_throw(token, true), "detached");
  run_all(io);
  EXPECT_EQ(reports_, (std::vector<std::string>{"detached: boom"}));
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context io;
  asio::thread_pool pool(2);
  set_blocking_pool(io, pool);
  struct Seen {
    std::thread::id work, resumed_plain, resumed_void;
    int value = 0;
    std::string error;
  } seen;
  start(io, [](Seen* s) -> asio::awaitable<void> {
    auto op = run_blocking([s] {
      s->work = std::this_thread::get_id();
      return 42;
    });
    s->value = co_await std::move(op);
    s->resumed_plain = std::this_thread::get_id();

    auto void_op = run_blocking([] {});
    co_await std::move(void_op);
    s->resumed_void = std::this_thread::get_id();

    auto failing = run_blocking([]() -> int { throw std::runtime_error("spooler"); });
    try {
      (void)co_await std::move(failing);
    } catch (const std::runtime_error& e) {
      s->error = e.what();
    }
  }(&seen));
  run_all(io);
  pool.join();
  EXPECT_EQ(seen.value, 42);
  EXPECT_NE(seen.work, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed_plain, std::this_thread::get_id());
  EXPECT_EQ(seen.resumed_void, std::this_thread::get_id());
  EXPECT_EQ(seen.error, "spooler");
}

// The timer wins while the work still runs. The gate is opened by an item queued on the pool's one
// free thread after the `||` has cancelled its losing side: a cancellation forwarded to the pool
// (as an operation spawned there would have it) is queued before that item and so has landed by
// the time the work ends.
TEST(RunBlocking, LosingAnOrRaceLetsTheWorkRunToItsEnd) {
  asio::io_context io;
  asio::thread_pool pool(2);  // one thread runs the work, the other opens the gate
  set_blocking_pool(io, pool);
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> work_done{false};
  std::size_t winner = 99;
  bool resumed = false;
  start(io,
        [](asio::thread_pool* p, std::shared_future<void> g, std::promise<void>* open,
           std::atomic<bool>* done, std::size_t* out, bool* after) -> asio::awaitable<void> {
          auto work = run_blocking([g, done] {
            g.wait();
            done->store(true);
            return 7;
          });
          auto limit = [](asio::thread_pool* on,
                          std::promise<void>* gate_of) -> asio::awaitable<void> {
            co_await sleep_for(1ms, CancelToken{});
            // Runs once this side has ended and the `||` has cancelled the other one.
            asio::post(co_await asio::this_coro::executor,
                       [on, gate_of] { asio::post(*on, [gate_of] { gate_of->set_value(); }); });
          }(p, open);
          auto r = co_await (std::move(work) || std::move(limit));
          *out = r.index();
          *after = true;
        }(&pool, opened, &gate, &work_done, &winner, &resumed));
  run_all(io);
  pool.join();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(winner, 1u);
  EXPECT_TRUE(work_done.load());  // the `||` waited for the shielded work
}

TEST(RunBlocking, WithoutARegisteredPoolFails) {
  asio::io_context io;
  std::string error;
  start(io, [](std::string* out) -> asio::awaitable<void> {
    try {
      co_await run_blocking([] {});
    } catch (const std::logic_error& e) {
      *out = e.what();
    }
  }(&error));
  run_all(io);
  EXPECT_FALSE(error.empty());
}

// These ticks run on the system's clocks and Asio's timers.
std::shared_ptr<TimeSource> real_time() { return std::make_shared<RealTimeSource>(); }

TEST(Interval, FirstTickAtOnceMissedTicksInABurstThenOnSchedule) {
  asio::io_context io;
  const auto period = 1h;
  // Started three periods ago: the ticks of -3h, -2h, -1h and now are all due.
  Interval interval(period, std::chrono::steady_clock::now() - 3 * period, real_time());
  int ticks = 0;
  std::size_t last_winner = 0;
  start(io, [](Interval* iv, int* count, std::size_t* winner) -> asio::awaitable<void> {
    for (;;) {
      auto tick = iv->tick();
      auto nap = sleep_for(5ms, CancelToken{});
      auto r = co_await (std::move(tick) || std::move(nap));
      *winner = r.index();
      if (r.index() == 1) co_return;  // the next tick is an hour away
      ++*count;
    }
  }(&interval, &ticks, &last_winner));
  run_all(io);
  EXPECT_EQ(ticks, 4);
  EXPECT_EQ(last_winner, 1u);

  // The cancelled tick consumed nothing; reset moves the schedule to one period from now.
  const auto before = interval.next_tick();
  EXPECT_GT(before, std::chrono::steady_clock::now());
  interval.reset();
  EXPECT_GE(interval.next_tick(), before);
  EXPECT_THROW(Interval(std::chrono::steady_clock::duration::zero(), real_time()),
               std::invalid_argument);

  Interval fresh(1h, real_time());
  bool immediate = false;
  start(io, [](Interval* iv, bool* out) -> asio::awaitable<void> {
    co_await iv->tick();
    *out = true;
  }(&fresh, &immediate));
  run_all(io);
  EXPECT_TRUE(immediate);
}

// Both sides of the `||` fire in the same turn of the io thread and the other side's handler
// runs first: the `||` reports the other side, so the tick must still be due afterwards.
TEST(Interval, ATickThatLosesATieStaysDue) {
  asio::io_context io;
  const auto now = std::chrono::steady_clock::now();
  Interval interval(1h, now - 1s, real_time());
  std::size_t winner = 99;
  std::optional<std::chrono::steady_clock::time_point> after_race;
  start(io,
        [](Interval* iv, std::chrono::steady_clock::time_point earlier, std::size_t* out,
           std::optional<std::chrono::steady_clock::time_point>* next) -> asio::awaitable<void> {
          // Expired before the tick's own timer, so the io thread runs its handler first.
          asio::steady_timer other(co_await asio::this_coro::executor, earlier);
          auto first = other.async_wait(asio::use_awaitable);
          auto tick = iv->tick();
          auto r = co_await (std::move(first) || std::move(tick));
          *out = r.index();
          *next = iv->next_tick();
          co_await iv->tick();  // still due: at once
        }(&interval, now - 2s, &winner, &after_race));
  run_all(io);
  EXPECT_EQ(winner, 0u);
  EXPECT_EQ(after_race, now - 1s) << "the tick the `||` dropped was consumed";
  EXPECT_EQ(interval.next_tick(), now - 1s + 1h);
}

TEST(Interval, MovedWhileATickIsPendingTheTickAdvancesTheMovedSchedule) {
  asio::io_context io;
  const auto start_at = std::chrono::steady_clock::now() - 1h;
  std::optional<std::chrono::steady_clock::time_point> next;
  start(io,
        [](std::chrono::steady_clock::time_point first,
           std::optional<std::chrono::steady_clock::time_point>* out) -> asio::awaitable<void> {
          auto original = std::make_unique<Interval>(1h, first, real_time());
          auto tick = original->tick();
          Interval moved = std::move(*original);
          original.reset();
          co_await std::move(tick);
          *out = moved.next_tick();
        }(start_at, &next));
  run_all(io);
  EXPECT_EQ(next, start_at + 1h);
}

TEST(Runtime, RunsTasksOnItsThreadAndShutsDownWithCoroutinesStillParked) {
  std::atomic<bool> ran{false};
  CancelToken never;
  {
    Runtime rt(2);
    rt.start();
    TaskHandle t = spawn(
        rt.executor(),
        [](std::atomic<bool>* flag) -> asio::awaitable<void> {
          auto op = run_blocking([] { return 1; });
          if (co_await std::move(op) == 1) flag->store(true);
        }(&ran),
        "blocking");
    // A coroutine that never ends: destroyed at shutdown without leaking.
    (void)spawn(rt.executor(), wait_then_maybe_throw(never, false), "parked");
    std::promise<JoinStatus> joined;
    asio::co_spawn(
        rt.executor(),
        [](TaskHandle h) -> asio::awaitable<JoinStatus> { co_return co_await h.join_for(1h); }(t),
        [&joined](std::exception_ptr, JoinStatus s) { joined.set_value(s); });
    EXPECT_EQ(joined.get_future().get(), JoinStatus::Finished);  // waits on an event
    rt.shutdown();
    rt.shutdown();
  }
  EXPECT_TRUE(ran.load());
}

// run() returns while a slow item runs on a lane of the pool and another waits behind it; the
// writer goes on to a second write once the first is back. shutdown() lets all of it finish
// (their completions run on the calling thread, as nobody runs the io_context any more).
TEST(Runtime, ShutdownLetsQueuedBlockingWorkAndWhatFollowsItFinish) {
  struct Written {
    std::atomic<bool> queued{false}, follow_up{false};
    bool writer_done = false, queued_done = false;
  } written;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  {
    Runtime rt(2);
    auto lane = asio::make_strand(rt.blocking_pool().get_executor());
    start(rt.io_context(),
          [](Runtime* r, decltype(lane) l, std::shared_future<void> g,
             Written* w) -> asio::awaitable<void> {
            auto slow = run_blocking(l, [g] { g.wait(); });
            // Runs once this coroutine is parked on the slow item.
            asio::post(co_await asio::this_coro::executor, [r] { r->stop(); });
            co_await std::move(slow);
            auto second = run_blocking(l, [w] { w->follow_up.store(true); });
            co_await std::move(second);
            w->writer_done = true;
          }(&rt, lane, opened, &written));
    start(rt.io_context(), [](decltype(lane) l, Written* w) -> asio::awaitable<void> {
      auto behind = run_blocking(l, [w] { w->queued.store(true); });
      co_await std::move(behind);
      w->queued_done = true;
    }(lane, &written));
    rt.run();
    gate.set_value();
    rt.shutdown();
  }
  EXPECT_TRUE(written.queued.load());
  EXPECT_TRUE(written.queued_done);
  EXPECT_TRUE(written.follow_up.load()) << "the write after the slow one was never issued";
  EXPECT_TRUE(written.writer_done);
}

// A slow item is under way when the io thread leaves run() (stop()); shutdown() from another
// thread runs its completion on the io thread, which the agent's objects belong to.
TEST(Runtime, AfterAStopShutdownRunsTheCompletionsOnTheIoThread) {
  std::promise<void> stopped;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::thread::id io_thread;
  std::optional<std::thread::id> resumed_on;
  {
    Runtime rt(2);
    rt.start();
    start(rt.io_context(),
          [](Runtime* r, std::promise<void>* s, std::shared_future<void> g, std::thread::id* io,
             std::optional<std::thread::id>* on) -> asio::awaitable<void> {
            *io = std::this_thread::get_id();
            auto slow = run_blocking([g] { g.wait(); });
            asio::post(co_await asio::this_coro::executor, [r, s] {
              r->stop();
              s->set_value();
            });
            co_await std::move(slow);
            *on = std::this_thread::get_id();
          }(&rt, &stopped, opened, &io_thread, &resumed_on));
    stopped.get_future().wait();
    gate.set_value();  // the completion arrives with nobody running the io_context
    rt.shutdown();
  }
  ASSERT_TRUE(resumed_on.has_value()) << "the completion was dropped";
  EXPECT_EQ(*resumed_on, io_thread);
}

// Ways a drain can go wrong with a slow item still under way after run() returned: no limit at
// all (the deadline must not wrap into the past), and a task ahead of it whose failure escapes
// its completion handler (the drain goes on to the item behind it).
TEST(Runtime, ShutdownDrainsWithoutALimitAndPastAFailingHandler) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration limit;
    bool failing_task;
  };
  const Case cases[] = {
      {"no limit", std::chrono::steady_clock::duration::max(), false},
      {"failing handler", Runtime::kDrainLimit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::CaptureLogs logs;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    bool resumed = false;
    Runtime rt(2);
    if (c.failing_task) {
      asio::co_spawn(
          rt.io_context(),
          [](std::shared_future<void> g) -> asio::awaitable<void> {
            auto slow = run_blocking([g] { g.wait(); });
            co_await std::move(slow);
            throw std::runtime_error("falhou");
          }(opened),
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
    }
    start(rt.io_context(),
          [](Runtime* r, std::shared_future<void> g, bool* out) -> asio::awaitable<void> {
            auto slow = run_blocking([g] { g.wait(); });
            asio::post(co_await asio::this_coro::executor, [r] { r->stop(); });
            co_await std::move(slow);
            *out = true;
          }(&rt, opened, &resumed));
    rt.run();
    gate.set_value();
    EXPECT_NO_THROW(rt.shutdown(c.limit));
    EXPECT_TRUE(resumed) << "the completion was dropped";
    EXPECT_EQ(logs.find(log::Level::error, "falha ao concluir tarefa no encerramento") != nullptr,
              c.failing_task);
  }
}

// Shutdown drains while the io thread runs: the completion of the slow item wakes a task that
// starts more blocking work. That work either never starts or its completion runs: it must not
// run and then be dropped with the io_context. Repeated, as the window is narrow.
TEST(Runtime, BlockingWorkStartedDuringShutdownIsNeverRunAndDropped) {
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> ran{false};
    std::atomic<bool> resumed{false};
    {
      std::promise<void> parked;
      std::promise<void> gate;
      std::shared_future<void> opened = gate.get_future().share();
      Runtime rt(2);
      rt.start();
      CancelToken woken;
      start(rt.io_context(),
            [](CancelToken t, std::atomic<bool>* r,
               std::atomic<bool>* done) -> asio::awaitable<void> {
              co_await t.cancelled();
              auto late = run_blocking([r] { r->store(true); });
              try {
                co_await std::move(late);
                done->store(true);
              } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), asio::error::operation_aborted);
                EXPECT_FALSE(r->load()) << "refused work ran";
              }
            }(woken, &ran, &resumed));
      start(rt.io_context(),
            [](CancelToken t, std::shared_future<void> g,
               std::promise<void>* p) -> asio::awaitable<void> {
              auto slow = run_blocking([g] { g.wait(); });
              asio::post(co_await asio::this_coro::executor, [p] { p->set_value(); });
              co_await std::move(slow);
              t.cancel();
            }(woken, opened, &parked));
      parked.get_future().wait();
      std::thread opener([&gate] { gate.set_value(); });
      rt.shutdown();
      opener.join();
    }
    EXPECT_FALSE(ran.load() && !resumed.load()) << "work ran but its completion was dropped";
  }
}

// Once shutdown has drained, a new call starts nothing and its awaiter hears operation_aborted.
TEST(RunBlocking, RefusedOnceTheDrainIsOver) {
  asio::io_context io;
  asio::thread_pool pool(1);
  set_blocking_pool(io, pool);
  {
    auto counter = detail::in_flight_of(io);
    std::lock_guard lock(counter->mu);
    counter->closed = true;
  }
  bool ran = false;
  std::optional<boost::system::error_code> error;
  start(io, [](bool* r, std::optional<boost::system::error_code>* out) -> asio::awaitable<void> {
    auto op = run_blocking([r] { *r = true; });
    try {
      co_await std::move(op);
    } catch (const boost::system::system_error& e) {
      *out = e.code();
    }
  }(&ran, &error));
  run_all(io);
  pool.join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(error, boost::system::error_code(asio::error::operation_aborted));
}

// Tells whether the blocking pool it is made in has begun to go.
struct PoolGone : asio::execution_context::service {
  static inline asio::execution_context::id id;
  PoolGone(asio::execution_context& ctx, std::shared_ptr<std::atomic<bool>> gone)
      : asio::execution_context::service(ctx), gone_(std::move(gone)) {}
  void shutdown() override { gone_->store(true); }
  std::shared_ptr<std::atomic<bool>> gone_;
};

// A coroutine still parked when the runtime goes holds a strand over the pool (as a store's
// disk lane does): its frame must go while the pool stands.
TEST(Runtime, CoroutinesParkedAtTheEndGoBeforeTheBlockingPool) {
  auto pool_gone = std::make_shared<std::atomic<bool>>(false);
  auto seen = std::make_shared<std::optional<bool>>();
  {
    Runtime rt(1);
    asio::make_service<PoolGone>(rt.blocking_pool(), pool_gone);
    rt.start();
    std::promise<void> parked;
    asio::co_spawn(
        rt.executor(),
        [](asio::thread_pool::executor_type pool, std::shared_ptr<std::atomic<bool>> gone,
           std::shared_ptr<std::optional<bool>> out,
           std::promise<void>* p) -> asio::awaitable<void> {
          auto lane = asio::make_strand(pool);
          struct Watch {
            std::shared_ptr<std::atomic<bool>> gone;
            std::shared_ptr<std::optional<bool>> out;
            ~Watch() { *out = !gone->load(); }
          } watch{std::move(gone), std::move(out)};
          asio::steady_timer never(co_await asio::this_coro::executor, 1h);
          p->set_value();
          co_await never.async_wait(asio::use_awaitable);
        }(rt.blocking_pool().get_executor(), pool_gone, seen, &parked),
        asio::detached);
    parked.get_future().wait();
  }
  ASSERT_TRUE(seen->has_value()) << "the parked coroutine was never destroyed";
  EXPECT_TRUE(**seen) << "the parked coroutine outlived the blocking pool";
}

// shutdown() from another thread while a handler still runs inside run(): it returns only once
// that thread has left run(), so what the handler uses may be destroyed after it. The handler
// stays until shutdown() either says it waits for the runners or returns without waiting.
TEST(Runtime, ShutdownReturnsOnlyOnceEveryThreadHasLeftRun) {
  Runtime rt(1);
  std::mutex mu;
  std::condition_variable cv;
  bool shutdown_waits = false;
  bool shutdown_returned = false;
  auto mark = [&](bool& flag) {
    std::lock_guard lock(mu);
    flag = true;
    cv.notify_all();
  };
  rt.on_waiting_for_runners([&] { mark(shutdown_waits); });
  std::promise<void> entered;
  std::atomic<bool> handler_done{false};
  asio::post(rt.executor(), [&] {
    entered.set_value();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return shutdown_waits || shutdown_returned; });
    handler_done.store(true);
  });
  std::thread runner([&] { rt.run(); });
  entered.get_future().wait();
  rt.shutdown();
  const bool left_first = handler_done.load();
  mark(shutdown_returned);
  runner.join();
  EXPECT_TRUE(left_first) << "shutdown() returned while a thread was still inside run()";
}

TEST(Runtime, RunOnTheCallersThreadReturnsAfterStop) {
  Runtime rt(1);
  bool done = false;
  start(rt.io_context(), [](Runtime* r, bool* out) -> asio::awaitable<void> {
    co_await sleep_for(1ms, CancelToken{});
    *out = true;
    r->stop();
  }(&rt, &done));
  rt.run();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace ovra::runtime
