// Jobs against failing stores and a departed transport: duplicates, unstorable jobs, unwritable
// history, unsavable outcomes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::application::testing {
namespace {

using nlohmann::json;

class JobStorage : public AgentHarness {};

TEST_F(JobStorage, DuplicateIsIgnoredAndUnstorableJobIsStillPrinted) {
  log::testing::CaptureLogs logs;
  std::vector<std::string> names;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(make_job("dup"));
    co_await pass.receive(make_job("dup"));
    co_await pass.wait_reports(1);
    // Its report was delivered and its entry removed: a new reception (the service offering it
    // again after a lost ack) is recognised in the history and not printed again.
    co_await pass.receive(make_job("dup"));
    queue->fail_insert = true;
    co_await pass.receive(make_job("unstored"));
    co_await pass.wait_reports(2);
    co_await pass.stop();
    pass.drain();
    names = pass.names();
  });
  EXPECT_THAT(names,
              ElementsAre("job.received", "job.started", "job.done", "job.started", "job.done"));
  EXPECT_EQ(outputs->calls().size(), 2u);
  const auto* repeated = logs.find(log::Level::info, "trabalho repetido ignorado");
  ASSERT_NE(repeated, nullptr);
  EXPECT_EQ(repeated->field("job"), "dup");
  const auto* unstored =
      logs.find(log::Level::error, "falha ao persistir na fila; processando mesmo assim");
  ASSERT_NE(unstored, nullptr);
  EXPECT_EQ(unstored->field("job"), "unstored");
  const auto* printed = logs.find(log::Level::info, "trabalho já impresso ignorado");
  ASSERT_NE(printed, nullptr);
  EXPECT_EQ(printed->field("job"), "dup");
  ASSERT_EQ(history->entries().size(), 2u);
  EXPECT_EQ(history->entries()[1].job_id, "unstored");
}

// A history that cannot say whether a job was printed does not keep the job out: the transport
// acknowledges every received job, so one left out would never come again. It is stored and
// printed with a warning.
TEST_F(JobStorage, AJobIsTakenWhileTheHistoryCannotSayWhetherItWasPrinted) {
  log::testing::CaptureLogs logs;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    history->fail_read = true;
    co_await pass.receive(make_job("unsure"));
    history->fail_read = false;
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"unsure"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(outputs->calls().size(), 1u);
  const auto* taken = logs.find(log::Level::warn,
                                "histórico ilegível; trabalho aceito sem saber se já foi impresso");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->field("job"), "unsure");
}

// A job without title is announced with a null title; a history that cannot be written only
// warns: the event and the report still go out.
TEST_F(JobStorage, UntitledJobWithUnwritableHistoryIsStillAnnouncedAndReported) {
  log::testing::CaptureLogs logs;
  history->fail_append = true;
  auto job = make_job("untitled");
  job.title.reset();
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(job);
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
TEST_F(JobStorage, UnsavableOutcomeIsStillRecordedAndReported) {
  log::testing::CaptureLogs logs;
  queue->fail_save = true;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(make_job("j1"));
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

// A job whose outcome could not be saved printed all the same and was reported done: the service
// must hear nothing else of it, and the entry that still says pending must not print it again.
// Whether the history line was written or not, the process remembers the print. The next pass
// saves the entry as done and reports it again instead.
class UnsavedOutcome : public AgentHarness, public ::testing::WithParamInterface<bool> {};

TEST_P(UnsavedOutcome, TheJobIsNeitherCanceledNorPrintedAgainInTheProcess) {
  const bool history_written = GetParam();
  log::testing::CaptureLogs logs;
  history->fail_append = !history_written;
  runtime::CancelToken removal_tried;
  queue->on_remove = [removal_tried](std::string_view) { removal_tried.cancel(); };
  run([&]() -> asio::awaitable<void> {
    auto first = new_pass();
    co_await start(first);
    queue->fail_save = true;
    queue->fail_remove = true;  // nor does the report's delivery take the entry away
    co_await first.receive(make_job("j1"));
    co_await first.wait_reports(1);
    co_await removal_tried.cancelled();
    auto cancel = first.agent->job_intake()->cancel("j1");
    const CancelOutcome canceled = co_await std::move(cancel);
    EXPECT_EQ(canceled, CancelOutcome::NotPending);
    co_await first.stop();
    const auto kept = queue->entry("j1");
    EXPECT_TRUE(kept && !kept->outcome) << "the entry should still say pending";

    // A restart of the run loop (a config.set) with the disk back.
    queue->fail_save = false;
    queue->fail_remove = false;
    auto second = new_pass();
    co_await start(second);
    co_await second.wait_reports(1);
    co_await second.stop();
    const std::vector<domain::JobReport> expected{report::Done{"j1"}};
    EXPECT_EQ(second.probe->copy_reports(), expected);
    second.drain();
    EXPECT_THAT(second.names(), ::testing::IsEmpty());
  });
  EXPECT_EQ(outputs->calls().size(), 1u);
  EXPECT_EQ(queue->size(), 0u) << "the entry was not settled and removed";
  EXPECT_EQ(history->entries().size(), history_written ? 1u : 0u);
  const auto* settled =
      logs.find(log::Level::info, "trabalho já impresso; não será impresso de novo");
  ASSERT_NE(settled, nullptr);
  EXPECT_EQ(settled->field("job"), "j1");
}

INSTANTIATE_TEST_SUITE_P(JobStorage, UnsavedOutcome, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "HistoryWritten" : "HistoryUnwritable";
                         });

// With nothing else failing, the entry of a job whose outcome could not be saved goes once its
// done report is delivered, after the printed record was made durable: it does not linger as
// pending until the next pass.
TEST_F(JobStorage, AnUnsavedOutcomesEntryGoesOnceItsReportIsDelivered) {
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    queue->fail_save = true;
    co_await pass.receive(make_job("j1"));
    co_await pass.wait_reports(1);
    co_await pass.stop();
  });
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_EQ(history->sync_count(), 1u);
}

// After a restart of the process only the printed record knows the job printed: its pending
// entry (the outcome's save failed in the earlier run) is settled, not printed; a pending job
// the record does not know is printed as usual. While the history cannot be read the replay
// prints both, with a warning, as reception takes a job then.
class PrintedRecordAtStart : public AgentHarness, public ::testing::WithParamInterface<bool> {};

TEST_P(PrintedRecordAtStart, APendingEntryOfAPrintedJobIsSettledNotPrinted) {
  const bool readable = GetParam();
  log::testing::CaptureLogs logs;
  auto line = domain::new_history_entry(make_job("printed"), domain::HistoryOutcome::Done, 1,
                                        "2024-01-01T00:00:00Z", "2024-01-01T00:00:05Z");
  ASSERT_TRUE(history->append(line));
  queue->put(stored_entry(make_job("printed"), 0, "2024-01-01T00:00:00Z"));
  queue->put(stored_entry(make_job("new"), 0, "2024-01-01T00:00:01Z"));
  history->fail_read = !readable;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.wait_reports(2);
    co_await pass.stop();
    EXPECT_THAT(pass.probe->copy_reports(),
                UnorderedElementsAre(report::Done{"printed"}, report::Done{"new"}));
  });
  std::vector<std::string> printed;
  for (const auto& call : outputs->calls()) printed.push_back(call.job_id);
  if (readable) {
    EXPECT_THAT(printed, ElementsAre("new"));
    EXPECT_EQ(history->entries().size(), 2u) << "a second line for the printed job";
  } else {
    EXPECT_THAT(printed, ElementsAre("printed", "new"));
    EXPECT_NE(logs.find(log::Level::warn,
                        "histórico ilegível; fila reprocessada sem saber o que já foi impresso"),
              nullptr);
  }
  EXPECT_EQ(queue->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(JobStorage, PrintedRecordAtStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Readable" : "Unreadable";
                         });

// The outputs may drop what settles a retry of a job (a spooler release) only once the job's
// outcome is on disk: told so after the save of a final outcome, and never when it failed.
TEST_F(JobStorage, OutputsHearOfAnOutcomeOnlyOnceItIsSaved) {
  struct Told {
    std::string printer;
    std::string job;
    bool saved_with_outcome = false;
    bool operator==(const Told&) const = default;
  };
  std::mutex mutex;
  std::vector<Told> told;
  outputs->on_outcome_saved = [&](const std::string& printer, const std::string& job) {
    const auto entry = queue->entry(job);
    std::lock_guard lock(mutex);
    told.push_back({printer, job, entry && entry->outcome});
  };
  outputs->script({});
  outputs->script(std::unexpected(domain::PrintError{domain::ErrorCode::BadContent, "ilegível"}));
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(make_job("done"));
    co_await pass.wait_reports(1);
    co_await pass.receive(make_job("failed"));
    co_await pass.wait_reports(2);
    queue->fail_save = true;
    co_await pass.receive(make_job("unsaved"));
    co_await pass.wait_reports(3);
    co_await pass.stop();
  });
  std::lock_guard lock(mutex);
  EXPECT_EQ(told, (std::vector<Told>{{"zebra", "done", true}, {"zebra", "failed", true}}));
}

// A failure of the outputs to drop what they kept for a retry is only logged: the job still gets
// its history line and its report.
TEST_F(JobStorage, OutputsThatThrowOnASavedOutcomeCostNoHistoryOrReport) {
  log::testing::CaptureLogs logs;
  outputs->on_outcome_saved = [](const std::string&, const std::string&) {
    throw std::runtime_error("disco sumiu");
  };
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(make_job("j1"));
    co_await pass.wait_reports(1);
    const std::vector<domain::JobReport> expected{report::Done{"j1"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
    co_await pass.stop();
  });
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(history->entries()[0].job_id, "j1");
  const auto* warned =
      logs.find(log::Level::warn, "falha ao descartar o registro de liberação do trabalho");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->field("id"), "j1");
  EXPECT_EQ(warned->field("printer"), "zebra");
  EXPECT_NE(warned->field("error").value_or("").find("disco sumiu"), std::string::npos);
}

// Stands in for a transport that has already ended: it drops the report channel's receiving end.
asio::awaitable<void> departed_transport(ReportReceiver reports,
                                         std::shared_ptr<TransportProbe> probe) {
  { auto gone = std::move(reports); }
  probe->started.cancel();
  co_return;
}

// With the transport gone a finished job still gets its history line and event, and its entry
// keeps the outcome for the next start's replay.
TEST_F(JobStorage, WithTheTransportGoneTheOutcomeIsRecordedAndKeptOnDisk) {
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    auto probe = pass.probe;
    AgentTasks tasks;
    tasks.transport = [probe](ReportReceiver reports, runtime::WatchReceiver<PrinterList>) {
      return departed_transport(std::move(reports), probe);
    };
    asio::co_spawn(io, agent_run(pass.agent, std::move(tasks)),
                   [ended = pass.ended](std::exception_ptr error, auto) {
                     if (error) ADD_FAILURE() << "agent_run failed: " << runtime::describe(error);
                     ended.cancel();
                   });
    co_await probe->started.cancelled();
    co_await pass.receive(make_job("j1"));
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

// A job that cannot be stored is worked on from memory but not acknowledged, so that the service
// offers it again. No repeat offer hands it to the worker a second time: one is acknowledged once
// the job's entry could be written (or is found held), and none before.
TEST_F(JobStorage, AJobWithoutAnEntryIsAcknowledgedOnlyOnceAnOfferFindsItStored) {
  queue->fail_insert = true;
  std::vector<bool> acks;
  bool stored_while_paused = false;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.control().pause_for(std::nullopt);
    acks.push_back(co_await pass.receive(make_job("mem")));  // no entry
    acks.push_back(co_await pass.receive(make_job("mem")));  // still none; the worker has it
    queue->fail_insert = false;
    acks.push_back(co_await pass.receive(make_job("mem")));  // stored now
    stored_while_paused = queue->entry("mem").has_value();
    acks.push_back(co_await pass.receive(make_job("mem")));  // held
    co_await pass.control().resume_printing();
    co_await pass.wait_reports(1);
    acks.push_back(co_await pass.receive(make_job("mem")));  // printed
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"mem"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(acks, (std::vector<bool>{false, false, true, true, true}));
  EXPECT_TRUE(stored_while_paused);
  EXPECT_EQ(outputs->calls().size(), 1u);
  EXPECT_EQ(queue->size(), 0u);
}

// A job that failed for good while no entry could be written, its failure reported, is offered
// again once the disk is back: it is stored, acknowledged and printed, not only stored.
TEST_F(JobStorage, AJobThatFailedWithoutAnEntryIsPrintedWhenOfferedAgain) {
  const auto job = make_job("mem");
  api->script_download(job.content_url, std::unexpected(print_error(ErrorCode::BadContent,
                                                                    "download respondeu 404")));
  queue->fail_insert = true;
  std::vector<bool> acks;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    acks.push_back(co_await pass.receive(job));
    co_await pass.wait_reports(1);
    queue->fail_insert = false;
    acks.push_back(co_await pass.receive(job));
    co_await pass.wait_reports(2);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{
        report::Failed{"mem", print_error(ErrorCode::BadContent, "download respondeu 404"), false},
        report::Done{"mem"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(acks, (std::vector<bool>{false, true}));
  EXPECT_EQ(outputs->calls().size(), 1u);
}

// Printed from memory while neither its entry nor its outcome could be written: an offer after
// the print is acknowledged when the history knows the job as printed; when the history line was
// lost too, it is left unacknowledged, and in neither case printed again.
class JobStorageFromMemory : public AgentHarness, public ::testing::WithParamInterface<bool> {};

TEST_P(JobStorageFromMemory, AnOfferAfterThePrintPrintsNothing) {
  const bool history_lost = GetParam();
  queue->fail_insert = true;
  queue->fail_save = true;
  history->fail_append = history_lost;
  std::vector<bool> acks;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    acks.push_back(co_await pass.receive(make_job("mem")));
    co_await pass.wait_reports(1);
    acks.push_back(co_await pass.receive(make_job("mem")));
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"mem"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(acks, (std::vector<bool>{false, !history_lost}));
  EXPECT_EQ(outputs->calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(History, JobStorageFromMemory, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Lost" : "Written";
                         });

}  // namespace
}  // namespace ovra::application::testing
