// The agent under load and under a slow disk: every job ends once, and the io thread keeps serving.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::application::testing {
namespace {

class AgentLoad : public AgentHarness {};

// Many jobs from several threads while others pause, resume, cancel and ask for retries:
// every job ends exactly once, in the history and in the reports (or as a discard).
TEST_F(AgentLoad, ConcurrentFeedingPausingCancelingAndRetryingEndsEachJobOnce) {
  constexpr int kFeeders = 4;
  constexpr int kPerFeeder = 60;
  constexpr int kTotal = kFeeders * kPerFeeder;
  settings.retry_delay = std::chrono::milliseconds(1);
  for (int i = 0; i < 40; ++i) {
    outputs->script(std::unexpected(domain::PrintError{
        i % 4 == 0 ? domain::ErrorCode::BadContent : domain::ErrorCode::SpoolerError, "falhou"}));
  }
  std::mutex discarded_mutex;
  std::set<std::string> discarded;
  std::vector<std::thread> threads;
  std::vector<domain::JobReport> reports;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    runtime::CancelToken feeders_done;
    auto remaining = std::make_shared<std::atomic<int>>(kFeeders + 1);
    auto finish_one = [remaining, feeders_done] {
      if (--*remaining == 0) feeders_done.cancel();
    };
    for (int f = 0; f < kFeeders; ++f) {
      // Each thread calls onto the io thread, as the transport and the pipe do.
      threads.emplace_back([&, f, finish_one] {
        for (int i = 0; i < kPerFeeder; ++i) {
          call_on_io(io, pass.receive(make_job("t" + std::to_string(f) + "-" + std::to_string(i))));
        }
        finish_one();
      });
    }
    threads.emplace_back([&, finish_one] {
      auto& control = pass.control();
      for (int round = 0; round < 200; ++round) {
        if (round % 10 == 0) call_on_io(io, control.pause_for(std::nullopt));
        if (round % 10 == 5) call_on_io(io, control.resume_printing());
        control.retry_now();
        const auto id = "t" + std::to_string(round % kFeeders) + "-" + std::to_string(round % 50);
        const auto outcome = call_on_io(
            io, pass.agent->job_cancellation()->cancel_job(id, domain::HistoryOutcome::Discarded));
        if (outcome == CancelOutcome::Discarded) {
          std::lock_guard lock(discarded_mutex);
          discarded.insert(id);
        }
      }
      call_on_io(io, control.resume_printing());
      finish_one();
    });
    co_await feeders_done.cancelled();
    co_await pass.control().resume_printing();
    std::size_t expected_reports = 0;
    {
      std::lock_guard lock(discarded_mutex);
      expected_reports = kTotal - discarded.size();
    }
    co_await pass.wait_reports(expected_reports);
    co_await pass.stop();
    reports = pass.probe->copy_reports();
  });
  for (auto& thread : threads) thread.join();

  std::map<std::string, int> in_history;
  for (const auto& entry : history->entries()) {
    ++in_history[entry.job_id];
    EXPECT_EQ(entry.outcome == domain::HistoryOutcome::Discarded, discarded.contains(entry.job_id))
        << entry.job_id;
  }
  EXPECT_EQ(in_history.size(), static_cast<std::size_t>(kTotal));
  for (const auto& [id, count] : in_history) EXPECT_EQ(count, 1) << id;
  std::map<std::string, int> reported;
  for (const auto& r : reports) ++reported[domain::job_report_id(r)];
  EXPECT_EQ(reported.size() + discarded.size(), static_cast<std::size_t>(kTotal));
  for (const auto& [id, count] : reported) {
    EXPECT_EQ(count, 1) << id;
    EXPECT_FALSE(discarded.contains(id)) << id;
  }
  EXPECT_EQ(queue->size(), 0u);
}

// Holds a store call until released (or a fail-safe limit passes), telling the test when it
// has begun.
struct DiskGate {
  runtime::CancelToken entered;
  std::promise<void> release_promise;
  std::shared_future<void> released = release_promise.get_future().share();
  std::atomic<bool> holding{false};

  void hold() {
    if (entered.is_cancelled()) return;  // only the first call is held
    holding = true;
    entered.cancel();
    (void)released.wait_for(std::chrono::seconds(10));
    holding = false;
  }
  void release() { release_promise.set_value(); }
};

// A store write that hangs on a slow disk runs off the io thread: while it is held, a timer
// still fires and a wake-up is still delivered there (the WebSocket's pings and heartbeats
// live on those), and the work goes on once the disk answers.
TEST_F(AgentLoad, ASlowDiskDoesNotStallTheIoThread) {
  enum class Store { QueueSave, HistoryAppend, PauseSave };
  for (const auto store : {Store::QueueSave, Store::HistoryAppend, Store::PauseSave}) {
    SCOPED_TRACE(static_cast<int>(store));
    DiskGate gate;
    queue->on_save = nullptr;
    history->on_append = nullptr;
    pause->on_save = nullptr;
    switch (store) {
      case Store::QueueSave:
        queue->on_save = [&gate](const domain::QueuedJob&) { gate.hold(); };
        break;
      case Store::HistoryAppend:
        history->on_append = [&gate](const domain::HistoryEntry&) { gate.hold(); };
        break;
      case Store::PauseSave:
        pause->on_save = [&gate](const domain::Pause&) { gate.hold(); };
        break;
    }
    bool timer_fired_while_held = false;
    bool woken_while_held = false;
    io.restart();
    run([&]() -> asio::awaitable<void> {
      auto pass = new_pass();
      co_await start(pass);
      if (store == Store::PauseSave) {
        asio::co_spawn(io, pass.control().pause_for(std::nullopt),
                       [](std::exception_ptr error, domain::Pause) {
                         if (error) ADD_FAILURE() << runtime::describe(error);
                       });
      } else {
        // A new id each case: a job already printed is not taken again.
        co_await pass.receive(make_job("j" + std::to_string(static_cast<int>(store))));
      }
      co_await gate.entered.cancelled();

      co_await runtime::sleep_for(std::chrono::milliseconds(1), runtime::CancelToken());
      timer_fired_while_held = gate.holding;
      runtime::Notify ping;
      ping.notify_one();
      co_await ping.notified();
      woken_while_held = gate.holding;
      gate.release();

      if (store == Store::PauseSave) {
        co_await pass.next_event(events::kPauseChanged);
        co_await pass.control().resume_printing();
      } else {
        co_await pass.wait_reports(1);
      }
      co_await pass.stop();
    });
    EXPECT_TRUE(timer_fired_while_held);
    EXPECT_TRUE(woken_while_held);
  }
  ASSERT_EQ(history->entries().size(), 2u) << "both jobs went on after the disk answered";
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_FALSE(pause->stored().has_value());
}

}  // namespace
}  // namespace ovra::application::testing
