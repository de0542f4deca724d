// The agent object: queue replay, restarts, shutdown, the whole pipeline under load, the queue
// view and report cleanup; and the control state it shares between its tasks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::application::testing {
namespace {

using ::testing::ElementsAre;
namespace report = domain::report;

// Adds nothing to the harness; each test below builds its passes with new_pass, starts them inside
// run and reads the queue, history and outputs fakes once run returns.
class AgentRun : public AgentHarness {};

TEST_F(AgentRun, ReplaySendsPendingEntriesToTheWorkerAndFinishedOnesToTheReports) {
  log::testing::CaptureLogs logs;
  // Stored with 0 attempts, so its first start is attempt 1 ("p1#1"); p2, stored with 1, starts as
  // attempt 2 ("p2#2").
  queue->put(stored_entry(make_job("p1"), 0, "2024-01-01T00:00:01Z"));
  // An entry that already holds an outcome is reported by the replay itself and never started,
  // which is why f1 leads the expected reports and is absent from the started list.
  queue->put(stored_entry(make_job("f1"), 1, "2024-01-01T00:00:02Z", domain::OutcomeDone{}));
  queue->put(stored_entry(make_job("p2"), 1, "2024-01-01T00:00:03Z"));
  std::vector<std::string> started;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    // Three reports: f1 from the replay, then p1 and p2 from the worker.
    co_await pass.wait_reports(3);
    // A job whose entry already has an outcome reaches the worker: dropped without an event
    // and without a second report.
    queue->put(stored_entry(make_job("f2"), 1, "2024-01-01T00:00:04Z", domain::OutcomeDone{}));
    (void)pass.jobs().try_send(make_job("f2"));
    // p3 follows f2 into the worker; since f2 adds no report, p3's report is the fourth.
    pass.receive(make_job("p3"));
    co_await pass.wait_reports(4);
    co_await pass.stop();
    // After the stop, drain fills pass.seen with the events the loop below scans for job starts.
    pass.drain();
    for (const auto& event : pass.seen) {
      if (event.event == events::kJobStarted) {
        // Builds "id#attempt", so p2, stored with 1 attempt, shows as "p2#2".
        started.push_back(event.data["job_id"].get<std::string>() + "#" +
                          std::to_string(event.data["attempt"].get<int>()));
      }
    }
    // f1 comes first because the replay reports finished entries before the worker takes up the
    // pending ones.
    const std::vector<domain::JobReport> expected{report::Done{"f1"}, report::Done{"p1"},
                                                  report::Done{"p2"}, report::Done{"p3"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_THAT(started, ElementsAre("p1#1", "p2#2", "p3#1"));
  // Only p1, p2 and p3 reach the history: f1 is reported without a new history entry, and f2 is
  // dropped.
  EXPECT_EQ(history->entries().size(), 3u) << "the finished entries are only reported";
  EXPECT_TRUE(queue->contains("f2")) << "its report is not the worker's to send";
  std::vector<std::string> replayed;
  for (const auto& event : logs.events()) {
    // Only pending entries are logged by the replay, each with the attempt count it had in the
    // queue, not the count it starts with.
    if (event.message == "reprocessando trabalho da fila") {
      replayed.push_back(*event.field("job") + "/" + *event.field("attempts"));
    }
  }
  // f1 is missing because finished entries do not go through this log line.
  EXPECT_THAT(replayed, ElementsAre("p1/0", "p2/1"));
}

// More finished entries than the report channel holds: the replay must not wait for the
// transport it has not started yet.
TEST_F(AgentRun, ReplayOfMoreFinishedEntriesThanTheReportChannelHoldsCompletes) {
  // More than the report channel holds, so a replay that waited for room before the transport ran
  // would never complete.
  constexpr std::size_t kFinished = 300;
  for (std::size_t i = 0; i < kFinished; ++i) {
    queue->put(stored_entry(make_job("f" + std::to_string(1000 + i)), 1, "2024-01-01T00:00:00Z",
                            domain::OutcomeDone{}));
  }
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    // One new job after the replay, so the pass ends with kFinished + 1 = 301 reports.
    pass.receive(make_job("new"));
    co_await pass.wait_reports(kFinished + 1);
    co_await pass.stop();
  });
  // Every delivered final report removed its entry, the 300 finished ones included.
  EXPECT_EQ(queue->size(), 0u);
  // The single print is the new job's; the finished entries are never printed again.
  EXPECT_EQ(outputs->calls().size(), 1u);
}

TEST_F(AgentRun, FailingListingReplaysNothingAndSecondRunStartsNothing) {
  queue->put(stored_entry(make_job("p1"), 0, "2024-01-01T00:00:01Z"));
  // With the listing failing, the replay finds nothing, yet the entry itself stays stored.
  queue->fail_list = true;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    // A second agent_run on the same agent, with empty tasks, must end without starting anything.
    auto again = agent_run(pass.agent, AgentTasks{});
    co_await std::move(again);  // returns at once: the channels were taken
    co_await pass.stop();
  });
  // The entry is kept because the failed listing never saw it.
  EXPECT_TRUE(queue->entry("p1").has_value());
  EXPECT_TRUE(outputs->calls().empty());
}

// Shutdown ends every task at its next wait (also in a retry wait) and keeps the queue; the
// next pass takes the jobs up again with their attempt counts.
TEST_F(AgentRun, ShutdownKeepsTheQueueAndTheNextPassContinues) {
  log::testing::CaptureLogs logs;
  // An hour-long retry delay keeps the failed job inside its retry wait when the pass stops.
  settings.retry_delay = std::chrono::hours(1);
  // Ten seconds of join limit against the two-second bound below: a task that ignored the stop
  // would show up as a slow stop.
  settings.join_limit = std::chrono::seconds(10);
  // One scripted failure, so the first print times out and the job enters its retry wait.
  outputs->script(std::unexpected(domain::PrintError{domain::ErrorCode::Timeout, "lento"}));
  std::chrono::steady_clock::duration stopping{};
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    first.receive(make_job("retrying"));
    co_await first.next_event(events::kJobRetrying);
    // A pause without an end keeps the next job from starting and is written to the pause store.
    first.control().pause_for(std::nullopt);
    first.receive(make_job("pending"));
    // The received event shows the job is queued while paused, so it stays at 0 attempts.
    co_await first.next_event(events::kJobReceived);
    const auto before = std::chrono::steady_clock::now();
    co_await first.stop();
    stopping = std::chrono::steady_clock::now() - before;
  });
  EXPECT_LT(stopping, std::chrono::seconds(2)) << "no task waited for the join limit";
  EXPECT_NE(logs.find(log::Level::info, "encerrando"), nullptr);
  ASSERT_TRUE(queue->entry("retrying").has_value());
  // The timed-out attempt is counted but left without an outcome, so it is retried in the next
  // pass.
  EXPECT_EQ(queue->entry("retrying")->attempts, 1u);
  EXPECT_FALSE(queue->entry("retrying")->outcome.has_value());
  ASSERT_TRUE(queue->entry("pending").has_value());
  EXPECT_EQ(queue->entry("pending")->attempts, 0u);
  EXPECT_TRUE(pause->stored().has_value());

  // An asio io_context that has run out of work must be restarted before it can run again.
  io.restart();
  run([&]() -> asio::awaitable<void> {
    auto second = new_pass();
    co_await start(second);
    // The second pass reads the pause back from the store.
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
  // The second pass continues the stored counts: 1 + 1 = 2 for the retried job, 0 + 1 = 1 for the
  // pending one.
  EXPECT_EQ(attempts["retrying"], 2u);
  EXPECT_EQ(attempts["pending"], 1u);
}

// Stands in for a transport stuck in a network call that does not watch the agent's token.
asio::awaitable<void> stuck_transport(std::shared_ptr<TransportProbe> probe,
                                      runtime::CancelToken unstuck) {
  // Cancelling started tells the test the transport is running; the coroutine then waits only on
  // unstuck, never on the agent's token.
  probe->started.cancel();
  co_await unstuck.cancelled();
}

// The pipe's restart request (through shutdown_token) ends the pass; a task that does not end is
// waited for only up to the join limit.
TEST_F(AgentRun, ShutdownTokenEndsThePassAndAStuckTransportOnlyUpToTheJoinLimit) {
  log::testing::CaptureLogs logs;
  // A 50 ms join limit: the stop has to wait this long for the stuck transport, but no longer.
  settings.join_limit = std::chrono::milliseconds(50);
  runtime::CancelToken unstuck;
  std::chrono::steady_clock::duration stopping{};
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    auto probe = pass.probe;
    AgentTasks tasks;
    // Only the transport is replaced, with a task that ignores the shutdown.
    tasks.transport = [probe, unstuck](std::shared_ptr<Agent>, JobSender, ReportReceiver,
                                       runtime::WatchReceiver<PrinterList>) {
      return stuck_transport(probe, unstuck);
    };
    // agent_run is spawned directly so the custom tasks are used; the completion handler fails the
    // test on an exception and cancels ended so the test sees the pass end.
    asio::co_spawn(io, agent_run(pass.agent, std::move(tasks)),
                   [ended = pass.ended](std::exception_ptr error) {
                     if (error) ADD_FAILURE() << "agent_run failed: " << runtime::describe(error);
                     ended.cancel();
                   });
    // The shutdown is sent only once the stuck transport is running.
    co_await probe->started.cancelled();
    const auto before = std::chrono::steady_clock::now();
    // Cancelling the token from shutdown_token must end the whole pass.
    shutdown_token(*pass.agent).cancel();
    EXPECT_TRUE(pass.token.is_cancelled()) << "the same token, not a child";
    co_await pass.ended.cancelled();
    stopping = std::chrono::steady_clock::now() - before;
    // Released only after the pass has ended, so the leftover coroutine can finish and run can
    // return.
    unstuck.cancel();
  });
  // At least the join limit, because the transport never ended by itself, and well under five
  // seconds, because nothing waited longer.
  EXPECT_GE(stopping, std::chrono::milliseconds(50));
  EXPECT_LT(stopping, std::chrono::seconds(5));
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

// Runs the restart test once for each point at which the held print may end.
class AcrossRestart : public AgentHarness, public ::testing::WithParamInterface<PrintEnds> {};

TEST_P(AcrossRestart, JobPrintingAcrossARestartIsPrintedAndReportedOnce) {
  const auto when = GetParam();
  // A short join limit lets the first pass's stop return while its worker is still blocked in the
  // held print.
  settings.join_limit = std::chrono::milliseconds(20);
  // Prints block until outputs->release, which lets the test choose when the print ends.
  outputs->hold();
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    first.receive(make_job("long"));
    // Waits until the print is actually under way before stopping the pass.
    co_await outputs->print_started().cancelled();
    // A stored pause holds the next pass's worker off the job until the test resumes it.
    if (when == PrintEnds::BeforeTheNextWorkerLooks) first.control().pause_for(std::nullopt);
    co_await first.stop();  // the worker is left inside the print

    if (when == PrintEnds::BeforeTheNextReplay) {
      // The print ends before the second pass starts; waiting for the done event from the first
      // pass's worker means the outcome is stored when the replay lists the queue.
      outputs->release();
      co_await first.next_event(events::kJobDone);
    }
    auto second = new_pass();
    co_await start(second);
    // Released after the second pass has started, so its worker meets the job while it still
    // prints.
    if (when == PrintEnds::WhileTheNextWorkerWaits) outputs->release();
    if (when == PrintEnds::BeforeTheNextWorkerLooks) {
      // Released while the stored pause holds off the second worker; once the first worker's done
      // event arrives, resuming lets the second worker meet an entry that already has an outcome.
      outputs->release();
      co_await first.next_event(events::kJobDone);
      second.control().resume_printing();
    }
    // One report in every case, sent by the second pass.
    co_await second.wait_reports(1);
    co_await second.stop();
    const std::vector<domain::JobReport> expected{report::Done{"long"}};
    EXPECT_EQ(second.probe->copy_reports(), expected);
    second.drain();
    for (const auto& event : second.seen) {
      EXPECT_NE(event.event, events::kJobStarted) << "the next pass starts no attempt";
    }
  });
  // One print, one history entry and an empty queue: the job was neither printed again nor
  // recorded twice.
  EXPECT_EQ(outputs->calls().size(), 1u);
  EXPECT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(queue->size(), 0u);
}

// Names each instance after its case so a failure shows which timing broke.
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
                           // Reached only by a value outside the three enumerators.
                           return std::string("unknown");
                         });

// The next pass cannot cancel a job whose print from the earlier pass still runs: it would be
// reported both canceled and done.
TEST_F(AgentRun, NextPassCannotCancelAJobStillPrintingFromTheEarlierOne) {
  // As in the restart test, the first pass's stop returns while the print is still held.
  settings.join_limit = std::chrono::milliseconds(20);
  outputs->hold();
  CancelOutcome while_printing = CancelOutcome::Discarded;
  CancelOutcome after = CancelOutcome::Discarded;
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    first.receive(make_job("long"));
    co_await outputs->print_started().cancelled();
    co_await first.stop();

    auto second = new_pass();
    co_await start(second);
    // The print from the earlier pass is still blocked, so the cancel must be refused as
    // AlreadyPrinting.
    while_printing =
        cancel_job(second.agent->job_cancellation, "long", domain::HistoryOutcome::Canceled);
    outputs->release();
    co_await second.wait_reports(1);
    // After the done report the entry is gone, so a cancel now finds nothing pending.
    after = cancel_job(second.agent->job_cancellation, "long", domain::HistoryOutcome::Canceled);
    co_await second.stop();
    const std::vector<domain::JobReport> expected{report::Done{"long"}};
    EXPECT_EQ(second.probe->copy_reports(), expected);
  });
  EXPECT_EQ(while_printing, CancelOutcome::AlreadyPrinting);
  EXPECT_EQ(after, CancelOutcome::NotPending);
  ASSERT_EQ(history->entries().size(), 1u);
  // The single history entry is the print's Done, with no cancellation recorded.
  EXPECT_EQ(history->entries()[0].outcome, domain::HistoryOutcome::Done);
  EXPECT_EQ(outputs->calls().size(), 1u);
}

// Many jobs from several threads while others pause, resume, cancel and ask for retries:
// every job ends exactly once, in the history and in the reports (or as a discard).
TEST_F(AgentRun, ConcurrentFeedingPausingCancelingAndRetryingEndsEachJobOnce) {
  constexpr int kFeeders = 4;
  constexpr int kPerFeeder = 60;
  // 4 × 60 = 240 jobs, named "t<feeder>-<index>".
  constexpr int kTotal = kFeeders * kPerFeeder;
  // A 1 ms retry delay keeps retried jobs moving within the test.
  settings.retry_delay = std::chrono::milliseconds(1);
  // 40 scripted failures in a row; every fourth (10 in all) is BadContent and the other 30 are
  // SpoolerError.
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
    // Counts four feeders plus the control thread; the last of the five to finish cancels
    // feeders_done.
    auto remaining = std::make_shared<std::atomic<int>>(kFeeders + 1);
    auto finish_one = [remaining, feeders_done] {
      if (--*remaining == 0) feeders_done.cancel();
    };
    for (int f = 0; f < kFeeders; ++f) {
      // Each feeder gets its own copy of the job sender, marked mutable so it can send from its
      // own thread.
      threads.emplace_back([&, f, finish_one, jobs = pass.jobs()]() mutable {
        for (int i = 0; i < kPerFeeder; ++i) {
          receive_job(pass.agent->job_reception,
                      make_job("t" + std::to_string(f) + "-" + std::to_string(i)), jobs);
        }
        finish_one();
      });
    }
    // The control thread toggles the pause, asks for retries and cancels jobs while the feeders
    // are still sending.
    threads.emplace_back([&, finish_one] {
      auto& control = pass.control();
      for (int round = 0; round < 200; ++round) {
        if (round % 10 == 0) control.pause_for(std::nullopt);
        if (round % 10 == 5) control.resume_printing();
        control.retry_now();
        // Ids repeat every 100 rounds, since 4 and 50 have a least common multiple of 100, so at
        // most 100 distinct jobs are targeted; a job not yet received is not discarded, and the
        // set keeps each id once.
        const auto id = "t" + std::to_string(round % kFeeders) + "-" + std::to_string(round % 50);
        if (cancel_job(pass.agent->job_cancellation, id, domain::HistoryOutcome::Discarded) ==
            CancelOutcome::Discarded) {
          std::lock_guard lock(discarded_mutex);
          discarded.insert(id);
        }
      }
      // Leaves printing resumed, whatever round came last.
      control.resume_printing();
      finish_one();
    });
    co_await feeders_done.cancelled();
    pass.control().resume_printing();
    std::size_t expected_reports = 0;
    {
      std::lock_guard lock(discarded_mutex);
      // Every thread has called finish_one by now, so the discarded set is final: each job not
      // discarded owes exactly one report.
      expected_reports = kTotal - discarded.size();
    }
    co_await pass.wait_reports(expected_reports);
    co_await pass.stop();
    reports = pass.probe->copy_reports();
  });
  // The threads have already finished their work; joining is only needed before the std::thread
  // objects are destroyed.
  for (auto& thread : threads) thread.join();

  std::map<std::string, int> in_history;
  for (const auto& entry : history->entries()) {
    ++in_history[entry.job_id];
    // An entry is Discarded exactly when the control thread's cancel reported Discarded for that
    // id.
    EXPECT_EQ(entry.outcome == domain::HistoryOutcome::Discarded, discarded.contains(entry.job_id))
        << entry.job_id;
  }
  EXPECT_EQ(in_history.size(), static_cast<std::size_t>(kTotal));
  for (const auto& [id, count] : in_history) EXPECT_EQ(count, 1) << id;
  std::map<std::string, int> reported;
  for (const auto& r : reports) ++reported[domain::job_report_id(r)];
  // Each of the 240 jobs ends either reported or discarded, never both and never missing.
  EXPECT_EQ(reported.size() + discarded.size(), static_cast<std::size_t>(kTotal));
  for (const auto& [id, count] : reported) {
    EXPECT_EQ(count, 1) << id;
    EXPECT_FALSE(discarded.contains(id)) << id;
  }
  EXPECT_EQ(queue->size(), 0u);
}

// ---- Control state on its own ----

class ControlState : public ::testing::Test {
 protected:
  // Every event published since the last call.
  std::vector<AgentEvent> published() {
    std::vector<AgentEvent> out;
    // Drains without waiting; a lag or a closed bus is a failure, because the fixture reads after
    // every step.
    while (auto next = events.try_recv()) {
      if (auto* event = std::get_if<AgentEvent>(&*next)) {
        out.push_back(*event);
      } else {
        ADD_FAILURE() << "unexpected lag or close";
      }
    }
    return out;
  }

  // The clock starts at 1'700'000'000, which the tests below read as 2023-11-14T22:13:20Z.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1'700'000'000);
  std::shared_ptr<FakePauseStore> pause = std::make_shared<FakePauseStore>();
  Control control{pause, clock};
  // Subscribed at construction, so the fixture sees every event the control publishes.
  runtime::BroadcastReceiver<AgentEvent> events = control.subscribe_events();
};

TEST_F(ControlState, ConnectionAndCurrentJobPublishExactlyTheirChanges) {
  struct Step {
    std::string what;
    std::function<void(Control&)> call;
    bool publishes;
    ConnectionState state;
    std::optional<std::string> station_id;
    std::optional<std::string> last_error;
    std::string since;
    std::optional<std::string> current_job;
  };
  using S = ConnectionState;
  // t1 and t2 are the clock after steps 0 and 5: 1'700'000'001 and 1'700'000'006.
  const std::string t0 = "2023-11-14T22:13:20Z";  // creation
  const std::string t1 = "2023-11-14T22:13:21Z";  // step 0
  const std::string t2 = "2023-11-14T22:13:26Z";  // step 5
  // A missing station keeps the one already known, while a missing error clears the stored one;
  // only a change of state moves since, as in step 5, going offline.
  const std::vector<Step> steps{
      {"online with a station",
       [](Control& c) { c.set_connection(S::Online, "st-1", {}); },
       true,
       S::Online,
       "st-1",
       {},
       t1,
       {}},
      {"same again, no station",
       [](Control& c) { c.set_connection(S::Online, {}, {}); },
       false,
       S::Online,
       "st-1",
       {},
       t1,
       {}},
      {"an error alone",
       [](Control& c) { c.set_connection(S::Online, {}, "caiu"); },
       true,
       S::Online,
       "st-1",
       "caiu",
       t1,
       {}},
      {"the error cleared",
       [](Control& c) { c.set_connection(S::Online, {}, {}); },
       true,
       S::Online,
       "st-1",
       {},
       t1,
       {}},
      {"another station",
       [](Control& c) { c.set_connection(S::Online, "st-2", {}); },
       true,
       S::Online,
       "st-2",
       {},
       t1,
       {}},
      {"offline",
       [](Control& c) { c.set_connection(S::Offline, {}, "rede"); },
       true,
       S::Offline,
       "st-2",
       "rede",
       t2,
       {}},
      {"a current job", [](Control& c) { c.set_current_job("j1"); }, true, S::Offline, "st-2",
       "rede", t2, "j1"},
      {"the same job", [](Control& c) { c.set_current_job("j1"); }, false, S::Offline, "st-2",
       "rede", t2, "j1"},
      {"no job",
       [](Control& c) { c.set_current_job(std::nullopt); },
       true,
       S::Offline,
       "st-2",
       "rede",
       t2,
       {}},
  };
  EXPECT_EQ(control.agent_status().since, t0);
  EXPECT_EQ(control.agent_status().state, S::Starting);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    // The clock moves on every step; `since` keeps the time of the last change of state.
    clock->set(1'700'000'001 + static_cast<std::int64_t>(i));
    step.call(control);
    const auto status = control.agent_status();
    // The status must match after every step, whether or not it published.
    EXPECT_EQ(status, (AgentStatus{step.state, step.station_id, step.last_error, step.since,
                                   step.current_job}))
        << step.what;
    const auto events_now = published();
    if (!step.publishes) {
      EXPECT_TRUE(events_now.empty()) << step.what;
      continue;
    }
    ASSERT_EQ(events_now.size(), 1u) << step.what;
    EXPECT_EQ(events_now[0].event, "status.changed") << step.what;
    EXPECT_EQ(events_now[0].data, status_to_json(status)) << step.what;
  }
  // nlohmann::json sorts object keys by default, hence the alphabetical order; current_job is null
  // after the last step.
  EXPECT_EQ(status_to_json(control.agent_status()).dump(),
            R"({"current_job":null,"last_error":"rede","since":"2023-11-14T22:13:26Z",)"
            R"("state":"offline","station_id":"st-2"})");
}

TEST_F(ControlState, EventBusDropsWithoutSubscriberAndTellsASlowOneWhatItMissed) {
  Control quiet{pause, clock};
  // Published with no subscriber, so even a later subscriber never sees it.
  quiet.emit_event("job.received", nlohmann::json{{"n", -1}});  // nobody listens: dropped
  auto slow = quiet.subscribe_events();
  for (int n = 0; n < 300; ++n) quiet.emit_event("job.received", nlohmann::json{{"n", n}});
  auto first = slow.try_recv();
  ASSERT_TRUE(first.has_value());
  // 300 events, with the last 256 kept (n = 44 to 299): the first read reports the 44 missed ones.
  EXPECT_EQ(std::get<runtime::Lagged>(*first).missed, 44u);
  for (int n = 44; n < 300; ++n) {
    auto next = slow.try_recv();
    ASSERT_TRUE(next.has_value()) << n;
    ASSERT_TRUE(std::holds_alternative<AgentEvent>(*next)) << n;
    EXPECT_EQ(std::get<AgentEvent>(*next).data["n"], n);
  }
  EXPECT_FALSE(slow.try_recv().has_value());
  // The envelope carries the event name and its data in one object.
  EXPECT_EQ(event_envelope(AgentEvent{"pause.changed", nlohmann::json{{"paused", false}}}).dump(),
            R"({"data":{"paused":false},"event":"pause.changed"})");
}

TEST_F(ControlState, UpdateStatusPublishesChangesAndDeferralDecidesWhenItIsDue) {
  struct Due {
    std::optional<std::int64_t> defer_until;
    bool due;
  };
  const std::int64_t now = clock->now_unix();
  for (const auto& [defer_until, due] :
       std::vector<Due>{{std::nullopt, true}, {now, true}, {now - 1, true}, {now + 1, false}}) {
    control.defer_update(defer_until);
    EXPECT_EQ(control.update_due(), due) << (defer_until ? *defer_until - now : -999);
  }
  // Clearing the deferral publishes; that event is drained with the rest before counting.
  control.defer_update(std::nullopt);
  (void)published();

  UpdateStatus offered;
  offered.available = "0.4.0";
  offered.size = 1024;
  control.set_update_status(offered);
  // Repeating an equal status or deferral publishes nothing, so three events are expected: the
  // status, the deferral and its clearing.
  control.set_update_status(offered);  // equal: nothing
  control.defer_update(now + 600);
  control.defer_update(now + 600);  // equal: nothing
  control.defer_update(std::nullopt);
  const auto seen = published();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& event : seen) EXPECT_EQ(event.event, "update.changed");
  // Fields not set on the offered status are shown as null or false.
  EXPECT_EQ(seen[0].data.dump(),
            R"({"applying":false,"available":"0.4.0","defer_until":null,"last_error":null,)"
            R"("notes":null,"sha256":null,"size":1024,"staged":false})");
  EXPECT_EQ(seen[1].data["defer_until"], now + 600);
  EXPECT_EQ(seen[2].data["defer_until"], nullptr);
  EXPECT_EQ(control.update_status(), offered);
}

TEST_F(ControlState, PauseIsSavedPublishedAndEndsAtItsSecondAndAFailedSaveOnlyWarns) {
  log::testing::CaptureLogs logs;
  const std::int64_t now = clock->now_unix();
  auto watch = control.watch_control();

  // The save fails, yet the pause must still apply in memory, notify watchers and publish.
  pause->fail_save = true;
  const auto set = control.pause_for(std::chrono::minutes(15));
  // Fifteen minutes from now: 1'700'000'000 + 900.
  EXPECT_EQ(set, (domain::Pause{true, now + 900}));
  const auto* warned = logs.find(log::Level::warn, "falha ao gravar pausa");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->target, "ovra_application::control");
  EXPECT_EQ(warned->field("error"), "disco cheio simulado");
  EXPECT_TRUE(control.is_paused()) << "the pause holds in memory";
  EXPECT_FALSE(pause->stored().has_value());
  EXPECT_TRUE(watch.has_changed());
  auto seen = published();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data.dump(), R"({"paused":true,"until_unix":1700000900})");

  pause->fail_save = false;
  // One second before the end the pause still holds, and expire_pause neither lifts it nor
  // publishes.
  clock->set(now + 899);
  control.expire_pause();
  EXPECT_TRUE(control.is_paused());
  EXPECT_TRUE(published().empty());
  clock->set(now + 900);
  // The end is exclusive: at exactly until_unix the pause no longer holds.
  EXPECT_FALSE(control.is_paused()) << "over at its own second";
  // Expiry resets the state to the default pause and publishes it once.
  control.expire_pause();
  EXPECT_EQ(control.pause_state(), domain::Pause{});
  seen = published();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data.dump(), R"({"paused":false})");

  // Without an end the pause is saved as such; resuming clears the file.
  EXPECT_EQ(control.pause_for(std::nullopt), (domain::Pause{true, std::nullopt}));
  EXPECT_EQ(pause->stored(), (domain::Pause{true, std::nullopt}));
  control.resume_printing();
  EXPECT_FALSE(pause->stored().has_value());
  // Two events: the pause without an end and the resume.
  EXPECT_EQ(published().size(), 2u);

  // Every set_pause reaches the store, the watchers and the bus, also when nothing changes.
  struct Again {
    const char* what;
    std::optional<domain::Pause> on_disk;
    std::function<void()> call;
    std::optional<domain::Pause> stored;
    const char* data;
  };
  for (const auto& again : std::vector<Again>{
           {"resume while not paused", domain::Pause{true, now + 5},
            [&] { control.resume_printing(); }, std::nullopt, R"({"paused":false})"},
           {"the same pause twice", std::nullopt,
            [&] {
              control.set_pause(domain::Pause{true, std::nullopt});
            },
            domain::Pause{true, std::nullopt}, R"({"paused":true})"},
       }) {
    SCOPED_TRACE(again.what);
    // Puts the control into the case's starting state before the watcher and the bus are drained.
    if (again.stored) control.set_pause(*again.stored);
    (void)watch.borrow_and_update();
    (void)published();
    // The store may disagree with memory, as with a pause left on disk while the control is not
    // paused; the call must still overwrite it.
    pause->set_stored(again.on_disk);
    again.call();
    EXPECT_EQ(pause->stored(), again.stored);
    EXPECT_TRUE(watch.has_changed());
    seen = published();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, "pause.changed");
    EXPECT_EQ(seen[0].data.dump(), again.data);
  }
}

// An operator's new pause that lands while an expired one is being lifted must survive it.
TEST(ControlPause, ExpiryDoesNotLiftAPauseSetMeanwhile) {
  class RacingClock final : public Clock {
   public:
    std::string now_rfc3339() const override { return "2023-11-14T22:13:20Z"; }
    std::int64_t now_unix() const override {
      // The exchange fires the hook once, on the first clock read inside expire_pause, so the
      // operator thread's own clock read does not fire it again.
      if (hook && !fired.exchange(true)) hook();
      return now;
    }
    std::int64_t now = 1'700'000'000;
    std::function<void()> hook;
    mutable std::atomic<bool> fired{false};
  };
  auto clock = std::make_shared<RacingClock>();
  auto store = std::make_shared<FakePauseStore>();
  Control control{store, clock};
  // A zero length ends at now, so the pause is due for expiry at once.
  control.pause_for(std::chrono::seconds(0));  // ends now: due for expiry

  std::thread operator_thread;
  // Reset so the next clock read, inside expire_pause, starts the operator's thread.
  clock->fired = false;
  clock->hook = [&] {
    operator_thread = std::thread([&] { control.pause_for(std::nullopt); });
    // Give the operator's call a bounded chance to finish first, as it would without the lock.
    for (int i = 0; i < 20 && store->stored() != domain::Pause{true, std::nullopt}; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // The operator's pause without an end must win whichever way the two calls interleave.
  control.expire_pause();
  operator_thread.join();
  EXPECT_EQ(control.pause_state(), (domain::Pause{true, std::nullopt}));
  EXPECT_EQ(store->stored(), (domain::Pause{true, std::nullopt}));
}

// The end is now plus the length, clamped at the int64 maximum instead of overflowing.
TEST(PauseUntil, EndIsNowPlusTheLengthAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now;
    std::optional<std::chrono::seconds> length;
    std::optional<std::int64_t> until;
  };
  const std::vector<Case> cases{
      {1'700'000'000, std::nullopt, std::nullopt},
      {1'700'000'000, std::chrono::seconds(0), 1'700'000'000},
      {1'700'000'000, std::chrono::minutes(15), 1'700'000'900},
      {kMax - 10, std::chrono::seconds(10), kMax},
      {kMax - 10, std::chrono::seconds(11), kMax},
      {1, std::chrono::seconds(kMax), kMax},
  };
  for (const auto& c : cases) {
    const auto pause = pause_until(c.now, c.length);
    // Every result is a pause; with no length it has no end.
    EXPECT_TRUE(pause.paused);
    EXPECT_EQ(pause.until_unix, c.until) << c.now << " + " << (c.length ? c.length->count() : -1);
  }
}

TEST_F(ControlState, ReconnectRequestIsStoredOnceAndRetryIsNot) {
  asio::io_context io;
  bool reconnect_at_once = false;
  bool second_reconnect = true;
  bool stored_retry = true;
  control.request_reconnect();
  control.request_reconnect();
  // A retry request made while nobody waits is not kept.
  control.retry_now();  // nobody waits: lost
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using asio::experimental::awaitable_operators::operator||;
        runtime::CancelToken never;
        auto first = control.reconnect_requested();
        auto first_limit = runtime::sleep_for(std::chrono::seconds(10), never);
        // asio's || operator finishes with the first of the two awaitables and cancels the other;
        // index 0 means the reconnect came first.
        auto got = co_await (std::move(first) || std::move(first_limit));
        reconnect_at_once = got.index() == 0;
        // The two requests collapsed into one; neither signal holds anything now.
        auto second = control.reconnect_requested();
        auto second_limit = runtime::sleep_for(std::chrono::milliseconds(5), never);
        // Both requests were stored as one, so the second wait times out after 5 ms.
        second_reconnect = (co_await (std::move(second) || std::move(second_limit))).index() == 0;
        auto retry = control.retry_requested();
        auto retry_limit = runtime::sleep_for(std::chrono::milliseconds(5), never);
        stored_retry = (co_await (std::move(retry) || std::move(retry_limit))).index() == 0;
      },
      [](std::exception_ptr error) {
        if (error) ADD_FAILURE() << runtime::describe(error);
      });
  // stopped() below then confirms the coroutine ran to its end and left no work pending.
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(reconnect_at_once);
  EXPECT_FALSE(second_reconnect);
  EXPECT_FALSE(stored_retry);
}

TEST_F(ControlState, StoredPauseIsTakenAtStartOnlyWhileInForce) {
  const std::int64_t now = clock->now_unix();
  struct Case {
    std::optional<domain::Pause> stored;
    domain::Pause initial;
  };
  // Only a pause still in force is taken: one with no end, or one ending after now. One ending
  // exactly now, or one marked not paused, starts as the default.
  const std::vector<Case> cases{
      {std::nullopt, {}},
      {domain::Pause{true, std::nullopt}, {true, std::nullopt}},
      {domain::Pause{true, now + 1}, {true, now + 1}},
      {domain::Pause{true, now}, {}},
      {domain::Pause{false, now + 60}, {}},
  };
  for (const auto& c : cases) {
    pause->set_stored(c.stored);
    Control fresh{pause, clock};
    EXPECT_EQ(fresh.pause_state(), c.initial);
    // Reading a stored pause at construction never rewrites or clears it, not even an expired one.
    EXPECT_EQ(pause->stored(), c.stored) << "the file is not touched at start";
  }
}

// ---- Queue view, report cleanup and the health mark ----

TEST(QueueView, StateAndLastErrorOfEachEntry) {
  auto queue = std::make_shared<FakeQueueStore>();
  auto tracker = std::make_shared<JobTracker>();
  const domain::PrintError slow{domain::ErrorCode::Timeout, "lento"};
  const domain::Outcome failed = domain::OutcomeFailed{slow, true};
  struct Row {
    domain::QueuedJob entry;
    QueueEntryState state;
    std::optional<std::string> last_error;
  };
  auto untitled = make_job("e-untitled");
  untitled.title.reset();
  // Rows follow the state rule: the current job is Printing; an entry with an outcome is
  // Undelivered; one with attempts is Retrying; otherwise it is Waiting.
  const std::vector<Row> rows{
      {stored_entry(make_job("a-printing"), 1, "2024-01-01T00:00:01Z"), QueueEntryState::Printing,
       std::nullopt},
      {stored_entry(make_job("b-failed"), 3, "2024-01-01T00:00:02Z", failed),
       QueueEntryState::Undelivered, "timeout: lento"},
      {stored_entry(make_job("c-retrying"), 1, "2024-01-01T00:00:03Z"), QueueEntryState::Retrying,
       std::nullopt},
      {stored_entry(make_job("d-done"), 1, "2024-01-01T00:00:04Z", domain::OutcomeDone{}),
       QueueEntryState::Undelivered, std::nullopt},
      {stored_entry(untitled, 0, "2024-01-01T00:00:05Z"), QueueEntryState::Waiting, std::nullopt},
  };
  for (const auto& row : rows) queue->put(row.entry);
  // Marks a-printing as the current job, so its row reads Printing.
  ASSERT_TRUE(tracker->begin_job("a-printing"));
  const auto view = queue_view(QueueSnapshot{queue, tracker});
  ASSERT_EQ(view.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& entry = rows[i].entry;
    // The view copies the job's fields and the entry's attempts and receive time, and adds the
    // derived state and error, shown as "code: message", e.g. "timeout: lento".
    EXPECT_EQ(view[i], (QueueEntryView{entry.job.id, entry.job.title, entry.job.printer_system_name,
                                       entry.job.format, entry.job.copies, entry.attempts,
                                       entry.received_at, rows[i].state, rows[i].last_error}))
        << entry.job.id;
  }
  EXPECT_FALSE(view[4].title.has_value());

  // A failed outcome keeps its error while the job counts as printing; a failing listing
  // gives an empty view.
  tracker->finish_current_job();
  ASSERT_TRUE(tracker->begin_job("b-failed"));
  const auto printing = queue_view(QueueSnapshot{queue, tracker});
  // The current job reads Printing even though its entry has a failed outcome.
  EXPECT_EQ(printing[1].state, QueueEntryState::Printing);
  EXPECT_EQ(printing[1].last_error, "timeout: lento");
  queue->fail_list = true;
  // A failing listing gives an empty view rather than an error.
  EXPECT_TRUE(queue_view(QueueSnapshot{queue, tracker}).empty());
  EXPECT_EQ(queue_entry_state_wire(QueueEntryState::Undelivered), "undelivered");
}

TEST(ReportCleanup, DeliveredFinalReportsRemoveTheirEntryAndAFailureWarns) {
  log::testing::CaptureLogs logs;
  FakeQueueStore queue;
  // An Ack keeps the entry; Done, Failed and Canceled remove it.
  const std::vector<std::pair<domain::JobReport, bool>> reports{
      {report::Ack{"ack"}, false},
      {report::Done{"done"}, true},
      {report::Failed{"failed", domain::PrintError{domain::ErrorCode::BadContent, "x"}, false},
       true},
      {report::Canceled{"canceled"}, true},
  };
  for (const auto& [report, removes] : reports) {
    const auto& id = domain::job_report_id(report);
    // Each id gets a fresh entry, so the check shows only what its own report did.
    queue.put(stored_entry(make_job(id), 1, "2024-01-01T00:00:00Z"));
    remove_reported_job(queue, report);
    EXPECT_EQ(queue.contains(id), !removes) << id;
  }
  remove_reported_job(queue, report::Done{"missing"});
  EXPECT_EQ(logs.count(log::Level::warn), 0u) << "a missing entry counts as removed";

  queue.fail_remove = true;
  // The ack entry is still stored from the loop, so this Done attempts a removal that the fake
  // makes fail.
  remove_reported_job(queue, report::Done{"ack"});
  // The failed removal leaves the entry in place and only logs a warning.
  EXPECT_TRUE(queue.contains("ack"));
  const auto* warned = logs.find(log::Level::warn, "falha ao remover da fila");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->field("job"), "ack");
  EXPECT_EQ(warned->field("error"), "falha simulada");
}

TEST_F(AgentRun, HealthMarkIsWrittenOncePerAgent) {
  // Two agents are built from the same ports, so the one updater counts the health marks of both.
  auto first = agent_new(ports(), settings, runtime::CancelToken()).first;
  mark_version_healthy(*first);
  // The second call on the same agent writes nothing.
  mark_version_healthy(*first);
  EXPECT_EQ(updater->health_marks.load(), 1);
  auto second = agent_new(ports(), settings, runtime::CancelToken()).first;
  mark_version_healthy(*second);
  EXPECT_EQ(updater->health_marks.load(), 2) << "a new pass writes it again";
}

}  // namespace
}  // namespace ovra::application::testing
