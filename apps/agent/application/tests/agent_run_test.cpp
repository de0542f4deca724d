// The agent's pass: queue replay, shutdown and join, restarts and the health mark.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::application::testing {
namespace {

// Opened once, from any thread; a pool thread waiting on it is never left blocked.
struct OneShotGate {
  std::promise<void> promise;
  std::shared_future<void> opened = promise.get_future().share();
  std::atomic<bool> open{false};
  void release() {
    if (!open.exchange(true)) promise.set_value();
  }
};

class AgentRun : public AgentHarness {
 protected:
  // Starts `pass`, has it deliver d's done report, and ends it past its join limit while the
  // printed record's flush behind that report is held (the flush cancels `sync_held`).
  asio::awaitable<void> deliver_and_end_during_the_flush(AgentPass& pass,
                                                         runtime::CancelToken sync_held) {
    co_await start(pass);
    co_await pass.receive(make_job("d"));
    co_await pass.wait_reports(1);
    co_await sync_held.cancelled();
    co_await stop_past_join_limit(pass);
  }
};

TEST_F(AgentRun, ReplaySendsPendingEntriesToTheWorkerAndFinishedOnesToTheReports) {
  log::testing::CaptureLogs logs;
  queue->put(stored_entry(make_job("p1"), 0, "2024-01-01T00:00:01Z"));
  queue->put(stored_entry(make_job("f1"), 1, "2024-01-01T00:00:02Z", domain::OutcomeDone{}));
  queue->put(stored_entry(make_job("p2"), 1, "2024-01-01T00:00:03Z"));
  // f0's history line was written before the agent died; f1's was not.
  queue->put(stored_entry(make_job("f0"), 1, "2024-01-01T00:00:00Z", domain::OutcomeDone{}));
  ASSERT_TRUE(
      history->append(domain::new_history_entry(make_job("f0"), domain::HistoryOutcome::Done, 1,
                                                "2024-01-01T00:00:00Z", "2024-01-01T00:00:05Z")));
  std::vector<std::string> started;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.wait_reports(4);
    // A job whose entry already has an outcome reaches the worker: dropped without an event
    // and without a second report.
    queue->put(stored_entry(make_job("f2"), 1, "2024-01-01T00:00:04Z", domain::OutcomeDone{}));
    (void)pass.jobs().try_send(make_job("f2"));
    co_await pass.receive(make_job("p3"));
    co_await pass.wait_reports(5);
    co_await pass.stop();
    pass.drain();
    for (const auto& event : pass.seen) {
      if (event.event == events::kJobStarted) {
        started.push_back(event.data["job_id"].get<std::string>() + "#" +
                          std::to_string(event.data["attempt"].get<int>()));
      }
    }
    // The worker prints p1 while the replay still writes f1's history line: either may report
    // first.
    const std::vector<domain::JobReport> expected{report::Done{"f0"}, report::Done{"f1"},
                                                  report::Done{"p1"}, report::Done{"p2"},
                                                  report::Done{"p3"}};
    EXPECT_THAT(pass.probe->copy_reports(), ::testing::UnorderedElementsAreArray(expected));
  });
  EXPECT_THAT(started, ElementsAre("p1#1", "p2#2", "p3#1"));
  // A finished entry gets the history line it lacks, once.
  std::vector<std::string> lines;
  for (const auto& entry : history->entries()) lines.push_back(entry.job_id);
  EXPECT_THAT(lines, UnorderedElementsAre("f0", "f1", "p1", "p2", "p3"));
  EXPECT_TRUE(queue->contains("f2")) << "its report is not the worker's to send";
  std::vector<std::string> replayed;
  for (const auto& event : logs.events()) {
    if (event.message == "reprocessando trabalho da fila") {
      replayed.push_back(*event.field("job") + "/" + *event.field("attempts"));
    }
  }
  EXPECT_THAT(replayed, ElementsAre("p1/0", "p2/1"));
}

// A finished entry found at start gets its history line unless the job's newest line is this
// very outcome: a line of an earlier failure (before a retry) does not stand for it.
TEST_F(AgentRun, ReplayRecordsAFinishedEntryUnlessTheNewestLineIsItsOutcome) {
  struct Case {
    const char* name;
    domain::HistoryOutcome earlier_line;
    std::uint32_t earlier_attempts;
    std::size_t lines_after;
  };
  const Case cases[] = {
      {"an earlier failure", domain::HistoryOutcome::Failed, 1, 2},
      {"its own line", domain::HistoryOutcome::Done, 2, 1},
  };
  for (const auto& c : cases) {
    history = std::make_shared<FakeHistoryStore>();
    queue = std::make_shared<FakeQueueStore>();
    queue->put(stored_entry(make_job("r"), 2, "2024-01-01T00:00:00Z", domain::OutcomeDone{}));
    ASSERT_TRUE(
        history->append(domain::new_history_entry(make_job("r"), c.earlier_line, c.earlier_attempts,
                                                  "2024-01-01T00:00:00Z", "2024-01-01T00:00:05Z")));
    run([&]() -> asio::awaitable<void> {
      auto pass = new_pass();
      co_await start(pass);
      co_await pass.wait_reports(1);
      co_await pass.stop();
    });
    io.restart();
    const auto lines = history->entries();
    ASSERT_EQ(lines.size(), c.lines_after) << c.name;
    EXPECT_EQ(lines.back().outcome, domain::HistoryOutcome::Done) << c.name;
    EXPECT_EQ(lines.back().attempts, 2u) << c.name;
  }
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
    co_await pass.receive(make_job("new"));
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
    const auto second = co_await std::move(again);  // at once: the channels were taken
    EXPECT_FALSE(second.has_value());
    EXPECT_FALSE(pass.agent->shutdown_token().is_cancelled()) << "the token is left alone";
    co_await pass.stop();
  });
  EXPECT_TRUE(queue->entry("p1").has_value());
  EXPECT_TRUE(outputs->calls().empty());
}

// The fake queue, except that listing it throws.
class ListThrows final : public QueueStore {
 public:
  explicit ListThrows(std::shared_ptr<FakeQueueStore> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<domain::QueuedJob>, domain::IoError> insert(
      const domain::Job& job, std::string received_at) override {
    return inner_->insert(job, std::move(received_at));
  }
  std::expected<void, domain::IoError> save(const domain::QueuedJob& entry) override {
    return inner_->save(entry);
  }
  std::expected<void, domain::IoError> remove(std::string_view id) override {
    return inner_->remove(id);
  }
  bool contains(std::string_view id) override { return inner_->contains(id); }
  std::expected<std::optional<domain::QueuedJob>, domain::IoError> get(
      std::string_view id) override {
    return inner_->get(id);
  }
  std::expected<std::vector<domain::QueuedJob>, domain::IoError> list() override {
    throw std::runtime_error("lista quebrada");
  }

 private:
  std::shared_ptr<FakeQueueStore> inner_;
};

asio::awaitable<void> updater_until_cancelled(runtime::CancelToken token,
                                              std::shared_ptr<std::atomic<bool>> ended) {
  co_await token.cancelled();
  ended->store(true);
}

// A step that throws once tasks run: they are told to stop and have ended before the error
// leaves the pass, instead of working on for a pass that is gone.
TEST_F(AgentRun, APassThatThrowsCancelsAndJoinsTheTasksItStarted) {
  auto ports = this->ports();
  ports.queue = std::make_shared<ListThrows>(queue);
  runtime::CancelToken token;
  auto agent = build_agent(ports, settings, token, in_flight, pool.get_executor());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  AgentTasks tasks;
  tasks.updater = [token, ended](UpdateReceiver) { return updater_until_cancelled(token, ended); };
  std::string error;
  run([&]() -> asio::awaitable<void> {
    try {
      co_await agent_run(agent, tasks);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(error, "lista quebrada");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(ended->load()) << "the updater was left running";
}

// Shutdown ends every task at its next wait (also in a retry wait) and keeps the queue; the
// next pass takes the jobs up again with their attempt counts.
TEST_F(AgentRun, ShutdownKeepsTheQueueAndTheNextPassContinues) {
  log::testing::CaptureLogs logs;
  settings.retry_delay = std::chrono::hours(1);
  // Longer than the run limit: a task that waited for it would fail the run.
  settings.join_limit = std::chrono::hours(1);
  outputs->script(std::unexpected(domain::PrintError{domain::ErrorCode::Timeout, "lento"}));
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    co_await first.receive(make_job("retrying"));
    co_await first.next_event(events::kJobRetrying);
    co_await first.control().pause_for(std::nullopt);
    co_await first.receive(make_job("pending"));
    co_await first.next_event(events::kJobReceived);
    co_await first.stop();
  });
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
    co_await second.control().resume_printing();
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

// A done report's entry leaves the queue after a flush of the printed record that the delivery
// does not wait for. The pass waits for it before it ends: the next pass's replay would find the
// entry and report the job a second time.
TEST_F(AgentRun, ADeliveredReportsEntryIsGoneWhenItsPassEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runtime::CancelToken sync_held;
  history->on_sync = [released, sync_held] {
    sync_held.cancel();
    released.wait();
  };
  bool ended_during_flush = true;
  bool kept_at_end = true;
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    co_await first.receive(make_job("d"));
    co_await first.wait_reports(1);
    co_await sync_held.cancelled();
    first.token.cancel();
    // Everything the end of the pass does on the io thread has run; the limit is far off.
    auto drained = pass_time(std::chrono::milliseconds(1));
    co_await std::move(drained);
    ended_during_flush = first.ended.is_cancelled();
    release.set_value();
    co_await first.ended.cancelled();
    kept_at_end = queue->contains("d");
  });
  EXPECT_FALSE(ended_during_flush);
  EXPECT_FALSE(kept_at_end);
}

// The flush behind a delivered done report outlasts its pass's join limit: the entry is still
// there when the next pass's replay lists the queue, although the job's report was delivered.
TEST_F(AgentRun, AnEntryWhoseRemovalOutlivesItsPassIsNotReportedAgainByTheNext) {
  auto gate = std::make_shared<OneShotGate>();
  auto armed = std::make_shared<std::atomic<bool>>(false);
  runtime::CancelToken sync_held;
  history->on_sync = [gate, sync_held] {
    sync_held.cancel();
    gate->opened.wait();
  };
  // The flush ends once the next pass's replay has listed the queue.
  queue->on_listed = [gate, armed] {
    if (*armed) gate->release();
  };
  std::vector<domain::JobReport> second_reports;
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await deliver_and_end_during_the_flush(first, sync_held);

    // Listed after d: once its report is out, d's would have gone out before it.
    queue->put(stored_entry(make_job("m"), 1, "2999-01-01T00:00:00Z", domain::OutcomeDone{}));
    *armed = true;
    auto second = new_pass();
    co_await start(second);
    co_await second.wait_reports(1);
    second_reports = second.probe->copy_reports();
    const auto far = time->steady_now() + std::chrono::hours(1);
    auto settled = first.agent->report_cleanup()->settle_until(far, time);
    co_await std::move(settled);
    co_await second.stop();
  });
  gate->release();  // never left blocking a thread of the pool, which the fixture joins
  EXPECT_FALSE(queue->contains("d"));
  const std::vector<domain::JobReport> expected{report::Done{"m"}};
  EXPECT_EQ(second_reports, expected) << "d was reported again";
}

asio::awaitable<void> release_once_settled(std::shared_ptr<ReportCleanup> cleanup,
                                           std::shared_ptr<runtime::TimeSource> time,
                                           std::shared_ptr<OneShotGate> settled) {
  auto settling = cleanup->settle_until(time->steady_now() + std::chrono::hours(1), time);
  co_await std::move(settling);
  settled->release();
}

// The replay waits on the history between its listing of the queue and its look at a listed
// entry (here the missing line of an entry listed before it): an earlier pass's removal may end
// meanwhile, and the entry it listed is gone although its report was delivered.
TEST_F(AgentRun, AnEntryRemovedWhileTheReplayWaitsAfterItsListingIsNotReportedAgain) {
  auto flush = std::make_shared<OneShotGate>();
  auto settled = std::make_shared<OneShotGate>();
  runtime::CancelToken sync_held;
  history->on_sync = [flush, sync_held] {
    sync_held.cancel();
    flush->opened.wait();
  };
  history->on_append = [flush, settled](const domain::HistoryEntry& entry) {
    if (entry.job_id != "e") return;
    flush->release();
    settled->opened.wait();
  };
  std::vector<domain::JobReport> second_reports;
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await deliver_and_end_during_the_flush(first, sync_held);

    // Listed before d, without its history line; m is listed after d.
    queue->put(stored_entry(make_job("e"), 1, "2000-01-01T00:00:00Z", domain::OutcomeDone{}));
    queue->put(stored_entry(make_job("m"), 1, "2999-01-01T00:00:00Z", domain::OutcomeDone{}));
    asio::co_spawn(io, release_once_settled(first.agent->report_cleanup(), time, settled),
                   asio::detached);
    auto second = new_pass();
    co_await start(second);
    co_await second.wait_reports(2);
    second_reports = second.probe->copy_reports();
    co_await second.stop();
  });
  flush->release();
  settled->release();
  EXPECT_FALSE(queue->contains("d"));
  const std::vector<domain::JobReport> expected{report::Done{"e"}, report::Done{"m"}};
  EXPECT_EQ(second_reports, expected) << "d was reported again";
}

// Stands in for a transport stuck in a network call that does not watch the agent's token.
asio::awaitable<void> stuck_transport(std::shared_ptr<TransportProbe> probe,
                                      runtime::CancelToken unstuck) {
  probe->started.cancel();
  co_await unstuck.cancelled();
}

// The pipe's restart request (through shutdown_token) ends the pass; a task that does not end is
// waited for only up to the join limit.
TEST_F(AgentRun, ShutdownTokenEndsThePassAndAStuckTransportOnlyUpToTheJoinLimit) {
  log::testing::CaptureLogs logs;
  bool ended_before_the_limit = true;
  runtime::CancelToken unstuck;
  bool stuck_at_return = false;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    auto probe = pass.probe;
    AgentTasks tasks;
    tasks.transport = [probe, unstuck](ReportReceiver, runtime::WatchReceiver<PrinterList>) {
      return stuck_transport(probe, unstuck);
    };
    asio::co_spawn(io, agent_run(pass.agent, std::move(tasks)),
                   [ended = pass.ended](std::exception_ptr error, auto) {
                     if (error) ADD_FAILURE() << "agent_run failed: " << runtime::describe(error);
                     ended.cancel();
                   });
    co_await probe->started.cancelled();
    pass.agent->shutdown_token().cancel();
    EXPECT_TRUE(pass.token.is_cancelled()) << "the same token, not a child";
    co_await pass_time(settings.join_limit - std::chrono::milliseconds(1));
    ended_before_the_limit = pass.ended.is_cancelled();
    co_await pass_time(std::chrono::milliseconds(1));
    co_await pass.ended.cancelled();
    stuck_at_return = !unstuck.is_cancelled();
    unstuck.cancel();
  });
  EXPECT_FALSE(ended_before_the_limit);
  EXPECT_TRUE(stuck_at_return) << "agent_run returned without the stuck transport";
  const auto* closing = logs.find(log::Level::info, "encerrando");
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(closing->target, "ovra_application::agent");
}

// A job still printing when its pass ends is printed once and reported once, by the next pass,
// wherever the end of the print falls in the next pass's start.
enum class PrintEnds {
  WhileTheNextWorkerWaits,   // the next pass's worker meets the job while it still prints
  BeforeTheNextWorkerLooks,  // after the replay listed the entry as pending
  BeforeTheNextReplay,       // the replay finds the outcome itself
};

// The print's outcome is saved, or its save fails (the entry still says pending).
class AcrossRestart : public AgentHarness,
                      public ::testing::WithParamInterface<std::tuple<PrintEnds, bool>> {};

TEST_P(AcrossRestart, JobPrintingAcrossARestartIsPrintedAndReportedOnce) {
  const PrintEnds when = std::get<0>(GetParam());
  const bool save_fails = std::get<1>(GetParam());
  std::atomic<bool> first_save{true};
  queue->on_save = [&, save_fails](const domain::QueuedJob&) {
    queue->fail_save = save_fails && first_save.exchange(false);
  };
  outputs->hold();
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    co_await first.receive(make_job("long"));
    co_await outputs->print_started().cancelled();
    // A stored pause holds the next pass's worker off the job until the test resumes it.
    if (when == PrintEnds::BeforeTheNextWorkerLooks)
      co_await first.control().pause_for(std::nullopt);
    co_await stop_past_join_limit(first);  // the worker is left inside the print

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
      co_await second.control().resume_printing();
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
                         ::testing::Combine(::testing::Values(PrintEnds::WhileTheNextWorkerWaits,
                                                              PrintEnds::BeforeTheNextWorkerLooks,
                                                              PrintEnds::BeforeTheNextReplay),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<PrintEnds, bool>>& param) {
                           const std::string saved = std::get<1>(param.param) ? "_SaveFails" : "";
                           switch (std::get<0>(param.param)) {
                             case PrintEnds::WhileTheNextWorkerWaits:
                               return "WhileTheNextWorkerWaits" + saved;
                             case PrintEnds::BeforeTheNextWorkerLooks:
                               return "BeforeTheNextWorkerLooks" + saved;
                             case PrintEnds::BeforeTheNextReplay:
                               return "BeforeTheNextReplay" + saved;
                           }
                           return std::string("unknown");
                         });

// A pass that ends (a stop or a restart) while a job's content downloads cuts the download
// short: that is no attempt, so the job keeps the attempts it had and the next pass prints it.
TEST_F(AgentRun, ADownloadCutShortByTheEndOfItsPassCountsNoAttempt) {
  queue->put(stored_entry(make_job("slow"), 1, "2024-01-01T00:00:00Z"));
  api->hold_downloads(true);
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    co_await api->download_started().cancelled();
    co_await first.stop();
    const auto kept = queue->entry("slow");
    EXPECT_TRUE(kept && kept->attempts == 1 && !kept->outcome) << "the cut-off download counted";
    EXPECT_TRUE(first.probe->copy_reports().empty());
    EXPECT_TRUE(history->entries().empty());
    EXPECT_EQ(in_flight->busy(), false);

    api->hold_downloads(false);
    auto second = new_pass();
    co_await start(second);
    co_await second.wait_reports(1);
    co_await second.stop();
    const std::vector<domain::JobReport> expected{report::Done{"slow"}};
    EXPECT_EQ(second.probe->copy_reports(), expected);
  });
  EXPECT_EQ(outputs->calls().size(), 1u);
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(history->entries()[0].attempts, 2u);
}

// A print its pass's join gave up on is still under way after the pass: the process waits for
// it, and the wait ends only once its outcome is saved and recorded.
TEST_F(AgentRun, APrintLeftRunningByItsPassIsWaitedForUntilItsOutcomeIsSaved) {
  settings.join_limit = std::chrono::milliseconds(0);
  outputs->hold();
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(make_job("long"));
    co_await outputs->print_started().cancelled();
    co_await pass.stop();  // the worker is left inside the print
    EXPECT_TRUE(in_flight->busy());
    runtime::CancelToken idle;
    asio::co_spawn(
        io,
        [](std::shared_ptr<InFlightPrints> prints) -> asio::awaitable<void> {
          co_await prints->wait_idle();
        }(in_flight),
        [idle](std::exception_ptr) { idle.cancel(); });
    const auto before = queue->entry("long");
    EXPECT_TRUE(before && !before->outcome);
    outputs->release();
    co_await idle.cancelled();
    const auto after = queue->entry("long");
    EXPECT_TRUE(after && after->outcome) << "the wait ended before the outcome was saved";
    EXPECT_EQ(history->entries().size(), 1u);
    EXPECT_FALSE(in_flight->busy());
  });
  EXPECT_EQ(outputs->calls().size(), 1u);
}

// The history line of a print whose pass has ended is still being written when the next pass
// replays the finished entry: the attempt writes it, the replay does not write a second one.
TEST_F(AgentRun, AHistoryAppendThatOutlivesItsPassIsTheJobsOnlyLine) {
  runtime::CancelToken append_held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  history->on_append = [&, released](const domain::HistoryEntry&) {
    if (!first.exchange(false)) return;
    append_held.cancel();
    released.wait();
  };
  run([&]() -> asio::awaitable<void> {
    auto first_pass = new_pass();
    co_await start(first_pass);
    co_await first_pass.receive(make_job("j"));
    co_await append_held.cancelled();
    co_await stop_past_join_limit(first_pass);  // the attempt is left inside its history append

    auto second = new_pass();
    co_await start(second);
    co_await second.wait_reports(1);
    release.set_value();
    co_await in_flight->wait_idle();
    co_await second.stop();
    const std::vector<domain::JobReport> expected{report::Done{"j"}};
    EXPECT_EQ(second.probe->copy_reports(), expected);
  });
  EXPECT_EQ(outputs->calls().size(), 1u);
  EXPECT_EQ(history->entries().size(), 1u);
}

// The transport cannot be started: the run fails, and the tasks it had started (updater,
// worker, scanner) have ended by the time it returns; nothing is left parked on the io thread.
TEST_F(AgentRun, AFailingRunCancelsAndJoinsTheTasksItStarted) {
  log::testing::CaptureLogs logs;
  auto pass = new_pass();
  struct Seen {
    bool run_ended = false;
    bool updater_ended_first = false;
    std::string error;
  } seen;
  AgentTasks tasks;
  tasks.updater = [&seen, token = pass.token](UpdateReceiver) -> asio::awaitable<void> {
    return [](Seen* s, runtime::CancelToken t) -> asio::awaitable<void> {
      co_await t.cancelled();
      s->updater_ended_first = !s->run_ended;
    }(&seen, token);
  };
  tasks.transport = [](ReportReceiver,
                       runtime::WatchReceiver<PrinterList>) -> asio::awaitable<void> {
    throw std::runtime_error("sem transporte");
  };
  asio::co_spawn(io, agent_run(pass.agent, std::move(tasks)),
                 [&seen](std::exception_ptr error, auto) {
                   seen.run_ended = true;
                   seen.error = runtime::describe(error);
                 });
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(io.stopped()) << "a task outlived the failed run";
  EXPECT_EQ(seen.error, "sem transporte");
  EXPECT_TRUE(seen.updater_ended_first);
  EXPECT_TRUE(pass.token.is_cancelled());
}

// What a caller of agent_run saw: the run's end, and whether its own next wait was aborted.
struct CallerSeen {
  bool tasks_ended = false;
  bool tasks_ended_when_run_returned = false;
  std::string run_error;
  std::optional<bool> next_wait_aborted;
};

asio::awaitable<void> run_then_wait(std::shared_ptr<Agent> agent, AgentTasks t, CallerSeen* s) {
  try {
    auto run = agent_run(std::move(agent), std::move(t));
    if (auto ran = co_await std::move(run); !ran) s->run_error = "already running";
  } catch (const std::exception& e) {
    s->run_error = e.what();
  }
  s->tasks_ended_when_run_returned = s->tasks_ended;
  s->next_wait_aborted = false;
  try {
    auto nap = runtime::sleep_for(std::chrono::hours(1), runtime::CancelToken{});
    co_await std::move(nap);
  } catch (const boost::system::system_error& e) {
    s->next_wait_aborted = e.code() == asio::error::operation_aborted;
  }
}

// The caller is cancelled while the run waits for the shutdown: the run fails and joins the
// tasks it started, and the caller's cancellation stays in force for the caller's next wait.
TEST_F(AgentRun, ACancelledCallerStillSeesItsCancellationAfterTheFailedRun) {
  log::testing::CaptureLogs logs;
  auto pass = new_pass();
  asio::cancellation_signal cancel;
  CallerSeen seen;
  AgentTasks tasks;
  tasks.updater = [&seen, token = pass.token](UpdateReceiver) -> asio::awaitable<void> {
    return [](CallerSeen* s, runtime::CancelToken t) -> asio::awaitable<void> {
      co_await t.cancelled();
      s->tasks_ended = true;
    }(&seen, token);
  };
  tasks.transport = [this, &cancel, token = pass.token](ReportReceiver,
                                                        runtime::WatchReceiver<PrinterList>) {
    // Started last, right before the run waits for the shutdown.
    asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    return [](runtime::CancelToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(token);
  };
  asio::co_spawn(io, run_then_wait(pass.agent, std::move(tasks), &seen),
                 asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr e) {
                   if (e) ADD_FAILURE() << runtime::describe(e);
                 }));
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(io.stopped()) << "a task outlived the run, or the caller slept on";
  EXPECT_FALSE(seen.run_error.empty());
  EXPECT_TRUE(seen.tasks_ended_when_run_returned) << "the run failed before joining its tasks";
  EXPECT_EQ(logs.find(log::Level::error, "falha ao aguardar as tarefas"), nullptr);
  EXPECT_TRUE(pass.token.is_cancelled());
  EXPECT_EQ(seen.next_wait_aborted, true) << "the run switched the caller's cancellation off";
}

// The caller is cancelled while a pass that shut down normally waits for its tasks: the run
// still waits for them and succeeds, and the caller sees its cancellation at its next wait.
TEST_F(AgentRun, ACallerCancelledDuringTheJoinsOfAFinishedPassStillGetsTheJoins) {
  log::testing::CaptureLogs logs;
  auto pass = new_pass();
  asio::cancellation_signal cancel;
  runtime::CancelToken release;
  CallerSeen seen;
  AgentTasks tasks;
  tasks.updater = [this, &seen, &cancel, release,
                   token = pass.token](UpdateReceiver) -> asio::awaitable<void> {
    return [](asio::io_context& ctx, CallerSeen* s, asio::cancellation_signal* c,
              runtime::CancelToken t, runtime::CancelToken r) -> asio::awaitable<void> {
      co_await t.cancelled();
      // The run is joining now: the caller is cancelled before this task lets it go on.
      asio::post(ctx, [c] { c->emit(asio::cancellation_type::terminal); });
      asio::post(ctx, [r]() mutable { r.cancel(); });
      co_await r.cancelled();
      s->tasks_ended = true;
    }(io, &seen, &cancel, token, release);
  };
  tasks.transport = [this, token = pass.token](ReportReceiver,
                                               runtime::WatchReceiver<PrinterList>) {
    asio::post(io, [token]() mutable { token.cancel(); });
    return [](runtime::CancelToken t) -> asio::awaitable<void> { co_await t.cancelled(); }(token);
  };
  asio::co_spawn(io, run_then_wait(pass.agent, std::move(tasks), &seen),
                 asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr e) {
                   if (e) ADD_FAILURE() << runtime::describe(e);
                 }));
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(io.stopped()) << "a task outlived the run, or the caller slept on";
  EXPECT_EQ(seen.run_error, "");
  EXPECT_TRUE(seen.tasks_ended_when_run_returned) << "the run returned before joining its tasks";
  EXPECT_EQ(seen.next_wait_aborted, true) << "the run switched the caller's cancellation off";
}

// The next pass cannot cancel a job whose print from the earlier pass still runs: it would be
// reported both canceled and done.
TEST_F(AgentRun, NextPassCannotCancelAJobStillPrintingFromTheEarlierOne) {
  outputs->hold();
  CancelOutcome while_printing = CancelOutcome::Discarded;
  CancelOutcome after = CancelOutcome::Discarded;
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    co_await first.receive(make_job("long"));
    co_await outputs->print_started().cancelled();
    co_await stop_past_join_limit(first);

    auto second = new_pass();
    co_await start(second);
    while_printing = co_await second.agent->job_cancellation()->cancel_job(
        "long", domain::HistoryOutcome::Canceled);
    outputs->release();
    co_await second.wait_reports(1);
    after = co_await second.agent->job_cancellation()->cancel_job("long",
                                                                  domain::HistoryOutcome::Canceled);
    co_await second.stop();
    const std::vector<domain::JobReport> expected{report::Done{"long"}};
    EXPECT_EQ(second.probe->copy_reports(), expected);
  });
  EXPECT_EQ(while_printing, CancelOutcome::AlreadyPrinting);
  EXPECT_EQ(after, CancelOutcome::NotPending);
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(history->entries()[0].outcome, domain::HistoryOutcome::Done);
  EXPECT_EQ(outputs->calls().size(), 1u);
}

TEST_F(AgentRun, HealthMarkIsWrittenOncePerAgent) {
  auto first =
      build_agent(ports(), settings, runtime::CancelToken(), in_flight, pool.get_executor());
  run_to_end(io, first->health_mark()->mark_version_healthy());
  run_to_end(io, first->health_mark()->mark_version_healthy());
  EXPECT_EQ(updater->health_marks.load(), 1);
  auto second =
      build_agent(ports(), settings, runtime::CancelToken(), in_flight, pool.get_executor());
  run_to_end(io, second->health_mark()->mark_version_healthy());
  EXPECT_EQ(updater->health_marks.load(), 2) << "a new pass writes it again";
}

}  // namespace
}  // namespace ovra::application::testing
