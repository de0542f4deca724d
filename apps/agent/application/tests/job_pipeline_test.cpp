// The job pipeline end to end on fakes: reception, printing, retries, history and reports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::application::testing {
namespace {

using domain::ErrorCode;
using nlohmann::json;
using ::testing::ElementsAre;
namespace report = domain::report;

class JobPipeline : public AgentHarness {};

TEST_F(JobPipeline, ReceivedJobIsStoredPrintedRecordedAndReportedWithItsEvents) {
  log::testing::CaptureLogs logs;
  auto job = make_job("j1");
  job.copies = 2;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    pass.receive(job);
    EXPECT_TRUE(queue->entry("j1").has_value()) << "stored before the worker runs";
    co_await pass.next_event(events::kJobDone);
    co_await pass.wait_reports(1);
    co_await pass.stop();

    EXPECT_THAT(pass.names(true), ElementsAre("job.received", "status.changed", "job.started",
                                              "status.changed", "job.done"));
    EXPECT_EQ(pass.seen[0].data,
              json({{"job_id", "j1"}, {"printer", "zebra"}, {"title", "Etiqueta j1"}}));
    EXPECT_EQ(pass.seen[1].data["current_job"], "j1");
    EXPECT_EQ(pass.seen[2].data, json({{"attempt", 1}, {"job_id", "j1"}, {"printer", "zebra"}}));
    EXPECT_EQ(pass.seen[3].data["current_job"], nullptr);
    EXPECT_EQ(pass.seen[4].data, domain::history_entry_to_json(history->entries().at(0)));
    EXPECT_EQ(pass.seen[4].data["outcome"], "done");
    EXPECT_EQ(pass.seen[4].data["attempts"], 1);
  });
  const auto calls = outputs->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].printer, "zebra");
  EXPECT_EQ(calls[0].copies, 2u);
  EXPECT_EQ(calls[0].job_id, "j1");
  EXPECT_EQ(std::string(calls[0].data.begin(), calls[0].data.end()), job.content_url);
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_FALSE(history->entries()[0].error_code.has_value());
  EXPECT_EQ(queue->size(), 0u) << "the delivered report removed the entry";
  const auto* received = logs.find(log::Level::info, "trabalho recebido");
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->field("job"), "j1");
  EXPECT_EQ(received->field("format"), "Zpl");
  EXPECT_NE(logs.find(log::Level::info, "impresso"), nullptr);
}

// One failure case: how it is provoked, and whether it is retried.
struct FailureCase {
  const char* name;
  std::function<void(AgentHarness&, domain::Job&)> arrange;
  ErrorCode code;
  std::string message;
  bool retried;
};

class JobFailures : public AgentHarness, public ::testing::WithParamInterface<FailureCase> {
 public:
  // Exposed for the table's arrange functions.
  using AgentHarness::api;
  using AgentHarness::outputs;
};

TEST_P(JobFailures, RetryableFailuresRunThreeAttemptsOthersFailAtOnce) {
  const auto& c = GetParam();
  log::testing::CaptureLogs logs;
  auto job = make_job("j1");
  c.arrange(*this, job);
  std::vector<AgentEvent> seen;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    pass.receive(job);
    co_await pass.next_event(events::kJobFailed);
    co_await pass.wait_reports(1);
    co_await pass.stop();
    seen = pass.seen;
  });
  std::vector<json> started_payloads;
  std::vector<json> retrying_payloads;
  for (const auto& event : seen) {
    if (event.event == events::kJobStarted) started_payloads.push_back(event.data);
    if (event.event == events::kJobRetrying) retrying_payloads.push_back(event.data);
  }
  const std::size_t attempts = c.retried ? 3 : 1;
  ASSERT_EQ(started_payloads.size(), attempts);
  for (std::size_t i = 0; i < attempts; ++i) EXPECT_EQ(started_payloads[i]["attempt"], i + 1);
  ASSERT_EQ(retrying_payloads.size(), attempts - 1);
  for (std::size_t i = 0; i + 1 < attempts; ++i) {
    EXPECT_EQ(retrying_payloads[i], json({{"attempts", i + 1},
                                          {"error", std::string(domain::error_code_name(c.code))},
                                          {"job_id", "j1"},
                                          {"message", c.message}}));
  }
  const auto entries = history->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].outcome, domain::HistoryOutcome::Failed);
  EXPECT_EQ(entries[0].attempts, c.retried ? 3u : 1u);
  EXPECT_EQ(entries[0].error_code, std::string(domain::error_code_name(c.code)));
  EXPECT_EQ(entries[0].message, c.message);
  const auto* warn = logs.find(log::Level::warn, "falha ao imprimir");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->field("retryable"), c.retried ? "true" : "false");
}

domain::PrintError error(ErrorCode code, std::string message) {
  return domain::PrintError{code, std::move(message)};
}

INSTANTIATE_TEST_SUITE_P(
    Table, JobFailures,
    ::testing::Values(
        FailureCase{"PrinterNameDiffersInCase",
                    [](AgentHarness&, domain::Job& job) { job.printer_system_name = "Zebra"; },
                    ErrorCode::PrinterOffline, "impressora Zebra não encontrada", true},
        FailureCase{"SpoolerError",
                    [](AgentHarness& h, domain::Job&) {
                      for (int i = 0; i < 3; ++i) {
                        static_cast<JobFailures&>(h).outputs->script(
                            std::unexpected(error(ErrorCode::SpoolerError, "fila recusou")));
                      }
                    },
                    ErrorCode::SpoolerError, "fila recusou", true},
        FailureCase{"DownloadTimeout",
                    [](AgentHarness& h, domain::Job& job) {
                      for (int i = 0; i < 3; ++i) {
                        static_cast<JobFailures&>(h).api->script_download(
                            job.content_url,
                            std::unexpected(error(ErrorCode::Timeout,
                                                  "download respondeu 503 Service Unavailable")));
                      }
                    },
                    ErrorCode::Timeout, "download respondeu 503 Service Unavailable", true},
        FailureCase{"DownloadRefused",
                    [](AgentHarness& h, domain::Job& job) {
                      static_cast<JobFailures&>(h).api->script_download(
                          job.content_url,
                          std::unexpected(
                              error(ErrorCode::BadContent, "download respondeu 404 Not Found")));
                    },
                    ErrorCode::BadContent, "download respondeu 404 Not Found", false},
        FailureCase{"PdfOnNetworkPrinter",
                    [](AgentHarness&, domain::Job& job) {
                      job.printer_system_name = "rede";
                      job.format = domain::JobFormat::Pdf;
                    },
                    ErrorCode::UnsupportedFormat, "PDF não é suportado em impressora de rede",
                    false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(JobPipeline, RetryWaitsTheDelayAndFailureThenSuccessIsDone) {
  settings.retry_delay = std::chrono::milliseconds(30);
  outputs->script(std::unexpected(error(ErrorCode::SpoolerError, "fila recusou")));
  std::chrono::steady_clock::time_point failed_at;
  std::chrono::steady_clock::time_point restarted_at;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    pass.receive(make_job("j1"));
    co_await pass.next_event(events::kJobRetrying);
    failed_at = std::chrono::steady_clock::now();
    co_await pass.next_event(events::kJobStarted);
    restarted_at = std::chrono::steady_clock::now();
    co_await pass.next_event(events::kJobDone);
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"j1"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_GE(restarted_at - failed_at, std::chrono::milliseconds(25));
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(history->entries()[0].attempts, 2u);
  EXPECT_EQ(outputs->calls().size(), 2u);
}

TEST_F(JobPipeline, OperatorRetryEndsTheWaitAtOnce) {
  settings.retry_delay = std::chrono::hours(1);
  outputs->script(std::unexpected(error(ErrorCode::PrinterOffline, "sem papel")));
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    pass.receive(make_job("j1"));
    co_await pass.next_event(events::kJobRetrying);
    pass.control().retry_now();
    auto done = co_await pass.next_event(events::kJobDone);
    EXPECT_EQ(done.data["attempts"], 2);
    co_await pass.stop();
  });
}

TEST_F(JobPipeline, AttemptsCountAcrossRestarts) {
  auto job = make_job("j1");
  queue->put(stored_entry(job, 2, "2024-01-01T00:00:00Z"));
  api->script_download(job.content_url,
                       std::unexpected(error(ErrorCode::Timeout, "baixar conteúdo: [url]")));
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    auto started = co_await pass.next_event(events::kJobStarted);
    EXPECT_EQ(started.data["attempt"], 3);
    co_await pass.next_event(events::kJobFailed);
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{
        report::Failed{"j1", error(ErrorCode::Timeout, "baixar conteúdo: [url]"), true}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(history->entries().at(0).attempts, 3u);
  EXPECT_EQ(history->entries().at(0).received_at, "2024-01-01T00:00:00Z");
}

// The worker starts nothing while paused, keeps arrival order, and starts at the pause's end.
TEST_F(JobPipeline, PausedWorkerStartsJobsInArrivalOrderWhenThePauseEnds) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> length;
  };
  for (const Case c : {Case{"ends by its clock", std::chrono::seconds(60)},
                       Case{"without end, resumed", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    std::vector<AgentEvent> seen;
    io.restart();
    run([&]() -> asio::awaitable<void> {
      auto pass = new_pass();
      co_await start(pass);
      pass.control().pause_for(c.length);
      for (const char* id : {"a", "b", "c"}) {
        pass.receive(make_job(id));
        co_await pass.next_event(events::kJobReceived);
      }
      if (c.length) {
        clock->advance(c.length->count());  // the worker lifts it on its next look
      } else {
        pass.control().resume_printing();
      }
      co_await pass.wait_reports(3);
      co_await pass.stop();
      pass.drain();
      seen = pass.seen;
    });
    std::vector<std::string> order;
    for (const auto& event : seen) {
      if (event.event == events::kPauseChanged) {
        order.push_back(event.data["paused"].get<bool>() ? "paused" : "resumed");
      }
      if (event.event == events::kJobStarted) order.push_back(event.data["job_id"]);
    }
    EXPECT_THAT(order, ElementsAre("paused", "resumed", "a", "b", "c"));
    EXPECT_FALSE(pause->stored().has_value()) << "the lifted pause left the store";
  }
}

// A pause does not stop the remaining attempts of a job that has begun; the next one waits.
TEST_F(JobPipeline, PauseDuringRetryWaitLetsTheJobFinishAndHoldsTheNext) {
  settings.retry_delay = std::chrono::hours(1);
  outputs->script(std::unexpected(error(ErrorCode::SpoolerError, "fila recusou")));
  std::vector<std::string> order;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    pass.receive(make_job("a"));
    pass.receive(make_job("b"));
    co_await pass.next_event(events::kJobRetrying);
    pass.control().pause_for(std::nullopt);
    pass.control().retry_now();
    co_await pass.next_event(events::kJobDone);
    pass.control().resume_printing();
    co_await pass.next_event(events::kJobDone);
    co_await pass.stop();
    for (const auto& event : pass.seen) {
      if (event.event == events::kPauseChanged) {
        order.push_back(event.data["paused"].get<bool>() ? "paused" : "resumed");
      }
      if (event.event == events::kJobStarted || event.event == events::kJobDone) {
        order.push_back(event.event + " " + event.data["job_id"].get<std::string>());
      }
    }
  });
  EXPECT_THAT(order, ElementsAre("job.started a", "paused", "job.started a", "job.done a",
                                 "resumed", "job.started b", "job.done b"));
}

TEST_F(JobPipeline, PauseEndAtTheLargestTimeDoesNotOverflow) {
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    pass.control().set_pause(domain::Pause{true, std::numeric_limits<std::int64_t>::max()});
    clock->set(-5);
    pass.receive(make_job("a"));
    co_await pass.next_event(events::kJobReceived);
    EXPECT_TRUE(pass.control().is_paused());
    pass.control().resume_printing();
    co_await pass.next_event(events::kJobDone);
    co_await pass.stop();
  });
  EXPECT_EQ(outputs->calls().size(), 1u);
}

// Cancels: a pending job and one waiting between attempts are discarded and never (again)
// printed; a printing one goes on.
TEST_F(JobPipeline, CancelDiscardsPendingAndWaitingJobsButNotAPrintingOne) {
  settings.retry_delay = std::chrono::hours(1);
  outputs->script(std::unexpected(error(ErrorCode::PrinterOffline, "sem papel")));
  log::testing::CaptureLogs logs;
  std::vector<AgentEvent> seen;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    auto& cancel = pass.agent->job_cancellation;

    // "waiting": fails once and waits an hour for its next attempt.
    pass.receive(make_job("waiting"));
    co_await pass.next_event(events::kJobRetrying);
    EXPECT_EQ(cancel_job(cancel, "waiting", domain::HistoryOutcome::Canceled),
              CancelOutcome::Discarded);
    auto canceled = co_await pass.next_event(events::kJobCanceled);
    EXPECT_EQ(canceled.data["attempts"], 1);
    EXPECT_EQ(canceled.data["outcome"], "canceled");
    pass.control().retry_now();  // the wait ends; the worker skips the job

    // "pending": waits in the worker's list behind a pause.
    pass.control().pause_for(std::nullopt);
    pass.receive(make_job("pending"));
    co_await pass.next_event(events::kJobReceived);
    EXPECT_EQ(cancel_job(cancel, "pending", domain::HistoryOutcome::Discarded),
              CancelOutcome::Discarded);
    auto discarded = co_await pass.next_event(events::kJobDiscarded);
    EXPECT_EQ(discarded.data["attempts"], 0);
    EXPECT_EQ(cancel_job(cancel, "pending", domain::HistoryOutcome::Discarded),
              CancelOutcome::NotPending);

    // "printing": held inside its print while the cancel comes.
    outputs->hold();
    pass.receive(make_job("printing"));
    pass.control().resume_printing();
    co_await outputs->print_started().cancelled();
    EXPECT_EQ(cancel_job(cancel, "printing", domain::HistoryOutcome::Canceled),
              CancelOutcome::AlreadyPrinting);
    outputs->release();
    co_await pass.next_event(events::kJobDone);
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"printing"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
    seen = pass.seen;
  });
  const auto calls = outputs->calls();
  ASSERT_EQ(calls.size(), 2u) << "waiting: one attempt; pending: none; printing: one";
  const auto entries = history->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].job_id, "waiting");
  EXPECT_EQ(entries[1].job_id, "pending");
  EXPECT_EQ(entries[2].job_id, "printing");
  EXPECT_EQ(entries[2].outcome, domain::HistoryOutcome::Done);
  EXPECT_EQ(queue->size(), 0u);
  std::size_t skipped = 0;
  for (const auto& event : logs.events()) {
    if (event.message == "trabalho cancelado antes de imprimir") ++skipped;
  }
  EXPECT_EQ(skipped, 2u);
}

// The job stays current until its outcome is saved: a cancel that comes while the outcome is
// being written finds it printing and changes nothing.
TEST_F(JobPipeline, CancelWhileTheOutcomeIsSavedFindsTheJobPrinting) {
  std::optional<CancelOutcome> during_save;
  std::shared_ptr<Agent> agent;
  queue->on_save = [&](const domain::QueuedJob& entry) {
    if (entry.outcome && !during_save) {
      during_save =
          cancel_job(agent->job_cancellation, entry.job.id, domain::HistoryOutcome::Canceled);
    }
  };
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    agent = pass.agent;
    co_await start(pass);
    pass.receive(make_job("j1"));
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"j1"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(during_save, CancelOutcome::AlreadyPrinting);
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(history->entries()[0].outcome, domain::HistoryOutcome::Done);
}

TEST_F(JobPipeline, DuplicateIsIgnoredAndUnstorableJobIsStillPrinted) {
  log::testing::CaptureLogs logs;
  std::vector<std::string> names;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    pass.receive(make_job("dup"));
    pass.receive(make_job("dup"));
    co_await pass.wait_reports(1);
    // Its report was delivered and its entry removed: a new reception prints it again.
    pass.receive(make_job("dup"));
    co_await pass.wait_reports(2);
    queue->fail_insert = true;
    pass.receive(make_job("unstored"));
    co_await pass.wait_reports(3);
    co_await pass.stop();
    pass.drain();
    names = pass.names();
  });
  EXPECT_THAT(names, ElementsAre("job.received", "job.started", "job.done", "job.received",
                                 "job.started", "job.done", "job.started", "job.done"));
  EXPECT_EQ(outputs->calls().size(), 3u);
  const auto* repeated = logs.find(log::Level::info, "trabalho repetido ignorado");
  ASSERT_NE(repeated, nullptr);
  EXPECT_EQ(repeated->field("job"), "dup");
  const auto* unstored =
      logs.find(log::Level::error, "falha ao persistir na fila; processando mesmo assim");
  ASSERT_NE(unstored, nullptr);
  EXPECT_EQ(unstored->field("job"), "unstored");
  ASSERT_EQ(history->entries().size(), 3u);
  EXPECT_EQ(history->entries()[2].job_id, "unstored");
}

// A job without title is announced with a null title; a history that cannot be written only
// warns: the event and the report still go out.
TEST_F(JobPipeline, UntitledJobWithUnwritableHistoryIsStillAnnouncedAndReported) {
  log::testing::CaptureLogs logs;
  history->fail_append = true;
  auto job = make_job("untitled");
  job.title.reset();
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    pass.receive(job);
    const auto received = co_await pass.next_event(events::kJobReceived);
    EXPECT_EQ(received.data.dump(), R"({"job_id":"untitled","printer":"zebra","title":null})");
    const auto done = co_await pass.next_event(events::kJobDone);
    EXPECT_EQ(done.data["job_id"], "untitled");
    EXPECT_EQ(done.data["outcome"], "done");
    EXPECT_EQ(done.data.at("title"), nullptr);
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"untitled"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_TRUE(history->entries().empty());
  const auto* warned = logs.find(log::Level::warn, "falha ao gravar histórico");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->target, "ovra_application::use_cases::record_history");
  EXPECT_EQ(warned->field("error"), "disco cheio simulado");
  EXPECT_EQ(queue->size(), 0u);
}

// An outcome that cannot be saved is still recorded and reported; the error line carries the
// attempt's context like every line of the attempt.
TEST_F(JobPipeline, UnsavableOutcomeIsStillRecordedAndReported) {
  log::testing::CaptureLogs logs;
  queue->fail_save = true;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    pass.receive(make_job("j1"));
    co_await pass.next_event(events::kJobDone);
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"j1"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(history->entries().size(), 1u);
  const auto* failed = logs.find(log::Level::error, "falha ao gravar fila");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->target, "ovra_application::use_cases::process_job");
  EXPECT_EQ(failed->field("error"), "falha simulada");
  EXPECT_EQ(failed->field("id"), "j1");
  EXPECT_EQ(failed->field("printer"), "zebra");
  EXPECT_EQ(failed->field("attempt"), "1");
}

// Stands in for a transport that has already ended: it hands over its job sender and drops the
// report channel's receiving end.
asio::awaitable<void> departed_transport(JobSender jobs, ReportReceiver reports,
                                         std::shared_ptr<TransportProbe> probe) {
  {
    std::lock_guard lock(probe->mutex);
    probe->jobs = std::move(jobs);
  }
  { auto gone = std::move(reports); }
  probe->started.cancel();
  co_return;
}

// With the transport gone a finished job still gets its history line and event, and its entry
// keeps the outcome for the next start's replay.
TEST_F(JobPipeline, WithTheTransportGoneTheOutcomeIsRecordedAndKeptOnDisk) {
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    auto probe = pass.probe;
    AgentTasks tasks;
    tasks.transport = [probe](std::shared_ptr<Agent>, JobSender jobs, ReportReceiver reports,
                              runtime::WatchReceiver<PrinterList>) {
      return departed_transport(std::move(jobs), std::move(reports), probe);
    };
    asio::co_spawn(io, agent_run(pass.agent, std::move(tasks)),
                   [ended = pass.ended](std::exception_ptr error) {
                     if (error) ADD_FAILURE() << "agent_run failed: " << runtime::describe(error);
                     ended.cancel();
                   });
    co_await probe->started.cancelled();
    pass.receive(make_job("j1"));
    auto done = co_await pass.next_event(events::kJobDone);
    EXPECT_EQ(done.data["outcome"], "done");
    co_await pass.stop();
  });
  EXPECT_EQ(history->entries().size(), 1u);
  const auto entry = queue->entry("j1");
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->outcome.has_value() &&
              std::holds_alternative<domain::OutcomeDone>(*entry->outcome));
}

// What cancel_job finds for each state of the stored entry, and the line log_cancel_outcome
// writes for its answer.
TEST(CancelJob, OutcomeForEachStoredStateAndItsLogLine) {
  struct Row {
    const char* name;
    std::function<void(FakeQueueStore&, JobTracker&)> arrange;
    CancelOutcome outcome;
    bool entry_stays;
    bool recorded;
  };
  const auto pending = [](FakeQueueStore& queue, JobTracker&) {
    queue.put(stored_entry(make_job("j1"), 2, "2024-01-01T00:00:00Z"));
  };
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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log::testing::CaptureLogs logs;
    auto clock = std::make_shared<FakeClock>();
    auto queue = std::make_shared<FakeQueueStore>();
    auto history = std::make_shared<FakeHistoryStore>();
    auto control = std::make_shared<Control>(std::make_shared<FakePauseStore>(), clock);
    auto tracker = std::make_shared<JobTracker>();
    auto bus = control->subscribe_events();
    row.arrange(*queue, *tracker);
    const CancelJob cancel{
        queue, tracker, std::make_shared<HistoryRecorder>(HistoryRecorder{history, control, clock}),
        nullptr};

    EXPECT_EQ(cancel_job(cancel, "j1", domain::HistoryOutcome::Canceled), row.outcome);
    queue->fail_get = false;
    EXPECT_EQ(queue->entry("j1").has_value(), row.entry_stays);
    const auto warned = logs.find(log::Level::warn, "falha ao remover cancelado da fila");
    EXPECT_EQ(warned != nullptr, queue->fail_remove.load());
    if (warned != nullptr) {
      EXPECT_EQ(warned->target, "ovra_application::use_cases::cancel_job");
      EXPECT_EQ(warned->field("job"), "j1");
      EXPECT_EQ(warned->field("error"), "falha simulada");
    }
    if (!queue->fail_remove) {
      EXPECT_TRUE(logs.events().empty()) << "cancel_job itself is silent";
    }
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
    EXPECT_FALSE(tracker->begin_job("j1")) << "the worker skips it";
    EXPECT_TRUE(tracker->begin_job("j1")) << "only once";
  }

  struct Line {
    CancelOutcome outcome;
    log::Level level;
    const char* message;
  };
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
