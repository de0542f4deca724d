// The agent object: queue replay, restarts, shutdown, and the whole pipeline under load.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::application::testing {
namespace {

using ::testing::ElementsAre;
namespace report = domain::report;

class AgentRun : public AgentHarness {};

TEST_F(AgentRun, ReplaySendsPendingEntriesToTheWorkerAndFinishedOnesToTheReports) {
  log::testing::CaptureLogs logs;
  queue->put(stored_entry(make_job("p1"), 0, "2024-01-01T00:00:01Z"));
  queue->put(stored_entry(make_job("f1"), 1, "2024-01-01T00:00:02Z", domain::OutcomeDone{}));
  queue->put(stored_entry(make_job("p2"), 1, "2024-01-01T00:00:03Z"));
  std::vector<std::string> started;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.wait_reports(3);
    co_await pass.stop();
    pass.drain();
    for (const auto& event : pass.seen) {
      if (event.event == events::kJobStarted) {
        started.push_back(event.data["job_id"].get<std::string>() + "#" +
                          std::to_string(event.data["attempt"].get<int>()));
      }
    }
    const std::vector<domain::JobReport> expected{report::Done{"f1"}, report::Done{"p1"},
                                                  report::Done{"p2"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_THAT(started, ElementsAre("p1#1", "p2#2"));
  EXPECT_EQ(history->entries().size(), 2u) << "the finished entry is only reported";
  EXPECT_EQ(queue->size(), 0u);
  std::vector<std::string> replayed;
  for (const auto& event : logs.events()) {
    if (event.message == "reprocessando trabalho da fila") {
      replayed.push_back(*event.field("job") + "/" + *event.field("attempts"));
    }
  }
  EXPECT_THAT(replayed, ElementsAre("p1/0", "p2/1"));
}

// More finished entries than the report channel holds: the replay must not wait for the
// transport it has not started yet.
TEST_F(AgentRun, ReplayOfMoreFinishedEntriesThanTheReportChannelHoldsCompletes) {
  constexpr std::size_t kFinished = 300;
  for (std::size_t i = 0; i < kFinished; ++i) {
    queue->put(stored_entry(make_job("f" + std::to_string(1000 + i)), 1, "2024-01-01T00:00:00Z",
                            domain::OutcomeDone{}));
  }
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    pass.receive(make_job("new"));
    co_await pass.wait_reports(kFinished + 1);
    co_await pass.stop();
  });
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_EQ(outputs->calls().size(), 1u);
}

TEST_F(AgentRun, FailingListingReplaysNothingAndSecondRunStartsNothing) {
  queue->put(stored_entry(make_job("p1"), 0, "2024-01-01T00:00:01Z"));
  queue->fail_list = true;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    auto again = agent_run(pass.agent, AgentTasks{});
    co_await std::move(again);  // returns at once: the channels were taken
    co_await pass.stop();
  });
  EXPECT_TRUE(queue->entry("p1").has_value());
  EXPECT_TRUE(outputs->calls().empty());
}

// Shutdown ends every task at its next wait (also in a retry wait) and keeps the queue; the
// next pass takes the jobs up again with their attempt counts.
TEST_F(AgentRun, ShutdownKeepsTheQueueAndTheNextPassContinues) {
  log::testing::CaptureLogs logs;
  settings.retry_delay = std::chrono::hours(1);
  settings.join_limit = std::chrono::seconds(10);
  outputs->script(std::unexpected(domain::PrintError{domain::ErrorCode::Timeout, "lento"}));
  std::chrono::steady_clock::duration stopping{};
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    first.receive(make_job("retrying"));
    co_await first.next_event(events::kJobRetrying);
    first.control().pause_for(std::nullopt);
    first.receive(make_job("pending"));
    co_await first.next_event(events::kJobReceived);
    const auto before = std::chrono::steady_clock::now();
    co_await first.stop();
    stopping = std::chrono::steady_clock::now() - before;
  });
  EXPECT_LT(stopping, std::chrono::seconds(2)) << "no task waited for the join limit";
  EXPECT_NE(logs.find(log::Level::info, "encerrando"), nullptr);
  ASSERT_TRUE(queue->entry("retrying").has_value());
  EXPECT_EQ(queue->entry("retrying")->attempts, 1u);
  EXPECT_FALSE(queue->entry("retrying")->outcome.has_value());
  ASSERT_TRUE(queue->entry("pending").has_value());
  EXPECT_EQ(queue->entry("pending")->attempts, 0u);
  EXPECT_TRUE(pause->stored().has_value());

  io.restart();
  run([&]() -> asio::awaitable<void> {
    auto second = new_pass();
    co_await start(second);
    EXPECT_TRUE(second.control().is_paused()) << "the pause outlives the restart";
    second.control().resume_printing();
    co_await second.wait_reports(2);
    co_await second.stop();
  });
  EXPECT_EQ(queue->size(), 0u);
  const auto entries = history->entries();
  ASSERT_EQ(entries.size(), 2u);
  std::map<std::string, std::uint32_t> attempts;
  for (const auto& entry : entries) attempts[entry.job_id] = entry.attempts;
  EXPECT_EQ(attempts["retrying"], 2u);
  EXPECT_EQ(attempts["pending"], 1u);
}

// A job still printing when its pass ends is printed once and reported once, by the next pass,
// wherever the end of the print falls in the next pass's start.
enum class PrintEnds {
  WhileTheNextWorkerWaits,   // the next pass's worker meets the job while it still prints
  BeforeTheNextWorkerLooks,  // after the replay listed the entry as pending
  BeforeTheNextReplay,       // the replay finds the outcome itself
};

class AcrossRestart : public AgentHarness, public ::testing::WithParamInterface<PrintEnds> {};

TEST_P(AcrossRestart, JobPrintingAcrossARestartIsPrintedAndReportedOnce) {
  const auto when = GetParam();
  settings.join_limit = std::chrono::milliseconds(20);
  outputs->hold();
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    first.receive(make_job("long"));
    co_await outputs->print_started().cancelled();
    // A stored pause holds the next pass's worker off the job until the test resumes it.
    if (when == PrintEnds::BeforeTheNextWorkerLooks) first.control().pause_for(std::nullopt);
    co_await first.stop();  // the worker is left inside the print

    if (when == PrintEnds::BeforeTheNextReplay) {
      outputs->release();
      co_await first.next_event(events::kJobDone);
    }
    auto second = new_pass();
    co_await start(second);
    if (when == PrintEnds::WhileTheNextWorkerWaits) outputs->release();
    if (when == PrintEnds::BeforeTheNextWorkerLooks) {
      outputs->release();
      co_await first.next_event(events::kJobDone);
      second.control().resume_printing();
    }
    co_await second.wait_reports(1);
    co_await second.stop();
    const std::vector<domain::JobReport> expected{report::Done{"long"}};
    EXPECT_EQ(second.probe->copy_reports(), expected);
    second.drain();
    for (const auto& event : second.seen) {
      EXPECT_NE(event.event, events::kJobStarted) << "the next pass starts no attempt";
    }
  });
  EXPECT_EQ(outputs->calls().size(), 1u);
  EXPECT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(queue->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AgentRun, AcrossRestart,
                         ::testing::Values(PrintEnds::WhileTheNextWorkerWaits,
                                           PrintEnds::BeforeTheNextWorkerLooks,
                                           PrintEnds::BeforeTheNextReplay),
                         [](const ::testing::TestParamInfo<PrintEnds>& param) {
                           switch (param.param) {
                             case PrintEnds::WhileTheNextWorkerWaits:
                               return std::string("WhileTheNextWorkerWaits");
                             case PrintEnds::BeforeTheNextWorkerLooks:
                               return std::string("BeforeTheNextWorkerLooks");
                             case PrintEnds::BeforeTheNextReplay:
                               return std::string("BeforeTheNextReplay");
                           }
                           return std::string("unknown");
                         });

// Many jobs from several threads while others pause, resume, cancel and ask for retries:
// every job ends exactly once, in the history and in the reports (or as a discard).
TEST_F(AgentRun, ConcurrentFeedingPausingCancelingAndRetryingEndsEachJobOnce) {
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
      threads.emplace_back([&, f, finish_one, jobs = pass.jobs()]() mutable {
        for (int i = 0; i < kPerFeeder; ++i) {
          receive_job(pass.agent->job_reception,
                      make_job("t" + std::to_string(f) + "-" + std::to_string(i)), jobs);
        }
        finish_one();
      });
    }
    threads.emplace_back([&, finish_one] {
      auto& control = pass.control();
      for (int round = 0; round < 200; ++round) {
        if (round % 10 == 0) control.pause_for(std::nullopt);
        if (round % 10 == 5) control.resume_printing();
        control.retry_now();
        const auto id = "t" + std::to_string(round % kFeeders) + "-" + std::to_string(round % 50);
        if (cancel_job(pass.agent->job_cancellation, id, domain::HistoryOutcome::Discarded) ==
            CancelOutcome::Discarded) {
          std::lock_guard lock(discarded_mutex);
          discarded.insert(id);
        }
      }
      control.resume_printing();
      finish_one();
    });
    co_await feeders_done.cancelled();
    pass.control().resume_printing();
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

}  // namespace
}  // namespace ovra::application::testing
