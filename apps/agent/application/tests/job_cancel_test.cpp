// Canceling and discarding jobs: pending, waiting, printing and stored states.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "ovra/runtime/testing/io_with_pool.hpp"

namespace ovra::application::testing {
namespace {

using nlohmann::json;

// Uses the agent harness unchanged; the tests differ only in settings, scripted outputs and store
// hooks.
class JobCancel : public AgentHarness {};

// Cancels: a pending job and one waiting between attempts are discarded and never (again)
// printed; a printing one goes on.
TEST_F(JobCancel, CancelDiscardsPendingAndWaitingJobsButNotAPrintingOne) {
  // A one-hour retry delay keeps the failed job in its wait until retry_now() ends it.
  settings.retry_delay = std::chrono::hours(1);
  // The scripted offline error is what the first print, for "waiting", gets; "printing" later goes
  // through.
  outputs->script(std::unexpected(print_error(ErrorCode::PrinterOffline, "sem papel")));
  log::testing::CaptureLogs logs;
  std::vector<AgentEvent> seen;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    // The cancel use case is taken from the running agent, so it shares the worker's queue and
    // tracker.
    auto cancel = pass.agent->job_cancellation();

    // "waiting": fails once and waits an hour for its next attempt.
    co_await pass.receive(make_job("waiting"));
    co_await pass.next_event(events::kJobRetrying);
    {
      auto got = co_await cancel->cancel_job("waiting", domain::HistoryOutcome::Canceled);
      EXPECT_EQ(got, CancelOutcome::Discarded);
    }
    auto canceled = co_await pass.next_event(events::kJobCanceled);
    // The history event records the one failed attempt and the outcome passed to cancel_job.
    EXPECT_EQ(canceled.data["attempts"], 1);
    EXPECT_EQ(canceled.data["outcome"], "canceled");
    pass.control().retry_now();  // the wait ends; the worker skips the job

    // "pending": waits in the worker's list behind a pause.
    co_await pass.control().pause_for(std::nullopt);
    co_await pass.receive(make_job("pending"));
    co_await pass.next_event(events::kJobReceived);
    {
      auto got = co_await cancel->cancel_job("pending", domain::HistoryOutcome::Discarded);
      EXPECT_EQ(got, CancelOutcome::Discarded);
    }
    auto discarded = co_await pass.next_event(events::kJobDiscarded);
    // Discarded before any attempt, so attempts is 0.
    EXPECT_EQ(discarded.data["attempts"], 0);
    {
      // The entry is gone after the first cancel, so a second cancel finds nothing pending.
      auto got = co_await cancel->cancel_job("pending", domain::HistoryOutcome::Discarded);
      EXPECT_EQ(got, CancelOutcome::NotPending);
    }

    // "printing": held inside its print while the cancel comes.
    outputs->hold();
    co_await pass.receive(make_job("printing"));
    // Resuming lets the worker take "pending" (skipped) and then "printing", which starts and
    // blocks.
    co_await pass.control().resume_printing();
    co_await outputs->print_started().cancelled();
    {
      auto got = co_await cancel->cancel_job("printing", domain::HistoryOutcome::Canceled);
      // A job already printing is not touched; it finishes and reports Done.
      EXPECT_EQ(got, CancelOutcome::AlreadyPrinting);
    }
    outputs->release();
    co_await pass.next_event(events::kJobDone);
    co_await pass.wait_reports(1);
    co_await pass.stop();
    // Only the printed job is reported; the two canceled ones send no report in this pass.
    const std::vector<domain::JobReport> expected{report::Done{"printing"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
    seen = pass.seen;
  });
  const auto calls = outputs->calls();
  // One print for "waiting" (its failed attempt) and one for "printing"; "pending" never reached
  // the output.
  ASSERT_EQ(calls.size(), 2u) << "waiting: one attempt; pending: none; printing: one";
  const auto entries = history->entries();
  // History keeps the cancel order: two cancels, then the printed job's Done.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].job_id, "waiting");
  EXPECT_EQ(entries[1].job_id, "pending");
  EXPECT_EQ(entries[2].job_id, "printing");
  EXPECT_EQ(entries[2].outcome, domain::HistoryOutcome::Done);
  EXPECT_EQ(queue->size(), 0u);
  // The worker logs a skip for "waiting" after retry_now() and for "pending" after the resume, so
  // two lines.
  std::size_t skipped = 0;
  for (const auto& event : logs.events()) {
    if (event.message == "trabalho cancelado antes de imprimir") ++skipped;
  }
  EXPECT_EQ(skipped, 2u);
}

// The job stays current until its outcome is saved: a cancel that comes while the outcome is
// being written finds it printing and changes nothing.
TEST_F(JobCancel, CancelWhileTheOutcomeIsSavedFindsTheJobPrinting) {
  std::optional<CancelOutcome> during_save;
  std::shared_ptr<Agent> agent;
  // The save runs on the queue's lane; the cancel comes on the io thread meanwhile, as the
  // transport's would.
  queue->on_save = [&](const domain::QueuedJob& entry) {
    // `entry.outcome` picks the save of the finished result; `!during_save` keeps later saves from
    // starting another cancel.
    if (entry.outcome && !during_save) {
      auto cancel = asio::co_spawn(
          io, agent->job_cancellation()->cancel_job(entry.job.id, domain::HistoryOutcome::Canceled),
          asio::use_future);
      if (cancel.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        during_save = cancel.get();
      }
    }
  };
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    agent = pass.agent;
    co_await start(pass);
    co_await pass.receive(make_job("j1"));
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"j1"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  // The job still counts as printing while its outcome is written, so the cancel changes nothing
  // and history keeps Done.
  EXPECT_EQ(during_save, CancelOutcome::AlreadyPrinting);
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(history->entries()[0].outcome, domain::HistoryOutcome::Done);
}

// What cancel_job finds for each state of the stored entry, and the line log_cancel_outcome
// writes for its answer.
TEST(CancelJob, OutcomeForEachStoredStateAndItsLogLine) {
  // Row: how the store and tracker are prepared, the expected answer, whether the entry is still
  // stored, and whether history and the bus get a cancel.
  struct Row {
    const char* name;
    std::function<void(FakeQueueStore&, JobTracker&)> arrange;
    CancelOutcome outcome;
    bool entry_stays;
    bool recorded;
  };
  // A pending entry with 2 attempts; the recorded history line must carry that count.
  const auto pending = [](FakeQueueStore& queue, JobTracker&) {
    queue.put(stored_entry(make_job("j1"), 2, "2024-01-01T00:00:00Z"));
  };
  // Only a pending entry is discarded. A missing, finished or unreadable entry is NotPending, and
  // one the tracker has begun is AlreadyPrinting. A failed removal still counts as Discarded and
  // recorded, but the entry stays.
  const std::vector<Row> rows{
      {"no entry", [](FakeQueueStore&, JobTracker&) {}, CancelOutcome::NotPending, false, false},
      {"finished, report not delivered",
       [](FakeQueueStore& queue, JobTracker&) {
         queue.put(stored_entry(make_job("j1"), 1, "2024-01-01T00:00:00Z", domain::OutcomeDone{}));
       },
       CancelOutcome::NotPending, true, false},
      {"unreadable",
       [&](FakeQueueStore& queue, JobTracker& tracker) {
         pending(queue, tracker);
         queue.fail_get = true;
       },
       CancelOutcome::NotPending, true, false},
      {"printing",
       [&](FakeQueueStore& queue, JobTracker& tracker) {
         pending(queue, tracker);
         ASSERT_TRUE(tracker.begin_job("j1"));
       },
       CancelOutcome::AlreadyPrinting, true, false},
      {"pending", pending, CancelOutcome::Discarded, false, true},
      {"pending, removal fails",
       [&](FakeQueueStore& queue, JobTracker& tracker) {
         pending(queue, tracker);
         queue.fail_remove = true;
       },
       CancelOutcome::Discarded, true, true},
  };
  runtime::testing::IoWithPool lanes;
  asio::io_context& io = lanes.io;
  asio::thread_pool& pool = lanes.pool;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log::testing::CaptureLogs logs;
    // Fresh stores, control, tracker and log capture per row, so nothing carries over between
    // rows.
    auto clock = std::make_shared<FakeClock>();
    auto queue = std::make_shared<FakeQueueStore>();
    auto history = std::make_shared<FakeHistoryStore>();
    auto control =
        std::make_shared<Control>(std::make_shared<FakePauseStore>(), clock, pool.get_executor());
    auto tracker = std::make_shared<JobTracker>();
    auto bus = control->subscribe_events();
    row.arrange(*queue, *tracker);
    CancelJob cancel(
        std::make_shared<QueueDisk>(queue, pool.get_executor()), tracker,
        std::make_shared<HistoryRecorder>(
            std::make_shared<HistoryDisk>(history, pool.get_executor()), control, clock),
        std::make_shared<InFlightPrints>());

    const auto outcome = run_to_end(io, cancel.cancel_job("j1", domain::HistoryOutcome::Canceled));
    EXPECT_EQ(outcome, row.outcome);
    // Reads are re-enabled so the unreadable row's entry can be checked as still present.
    queue->fail_get = false;
    EXPECT_EQ(queue->entry("j1").has_value(), row.entry_stays);
    const auto warned = logs.find(log::Level::warn, "falha ao remover cancelado da fila");
    // The removal warning appears exactly when the removal was made to fail.
    EXPECT_EQ(warned != nullptr, queue->fail_remove.load());
    if (warned != nullptr) {
      EXPECT_EQ(warned->target, "ovra_application::use_cases::cancel_job");
      EXPECT_EQ(warned->field("job"), "j1");
      EXPECT_EQ(warned->field("error"), "falha simulada");
    }
    // With no removal failure, cancel_job logs nothing; its outcome line comes from
    // log_cancel_outcome.
    if (!queue->fail_remove) {
      EXPECT_TRUE(logs.events().empty()) << "cancel_job itself is silent";
    }
    // One event is on the bus exactly when the cancel was recorded.
    auto event = bus.try_recv();
    ASSERT_EQ(event.has_value(), row.recorded);
    if (!row.recorded) {
      EXPECT_TRUE(history->entries().empty());
      continue;
    }
    const auto lines = history->entries();
    ASSERT_EQ(lines.size(), 1u);
    const auto& line = lines[0];
    EXPECT_EQ(line.outcome, domain::HistoryOutcome::Canceled);
    EXPECT_EQ(line.attempts, 2u);
    EXPECT_FALSE(line.error_code.has_value());
    EXPECT_EQ(std::get<AgentEvent>(*event).event, "job.canceled");
    EXPECT_EQ(std::get<AgentEvent>(*event).data, domain::history_entry_to_json(line));
    // The cancel marks the job in the tracker, so the worker's next begin_job is refused once; the
    // one after that is allowed.
    EXPECT_FALSE(tracker->begin_job("j1")) << "the worker skips it";
    EXPECT_TRUE(tracker->begin_job("j1")) << "only once";
  }

  struct Line {
    CancelOutcome outcome;
    log::Level level;
    const char* message;
  };
  // Discarded and AlreadyPrinting are logged at info, NotPending at debug, each with only the job
  // id as a field.
  for (const auto& line :
       {Line{CancelOutcome::Discarded, log::Level::info, "trabalho cancelado e descartado da fila"},
        Line{CancelOutcome::AlreadyPrinting, log::Level::info,
             "cancelamento ignorado: já está imprimindo"},
        Line{CancelOutcome::NotPending, log::Level::debug,
             "cancelamento de trabalho que não está pendente"}}) {
    log::testing::CaptureLogs logs;
    log_cancel_outcome("j9", line.outcome);
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u) << line.message;
    EXPECT_EQ(events[0].level, line.level);
    EXPECT_EQ(events[0].message, line.message);
    EXPECT_EQ(events[0].target, "ovra_application::use_cases::cancel_job");
    EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{{"job", "j9"}}));
  }
}

}  // namespace
}  // namespace ovra::application::testing
