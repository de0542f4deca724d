// The job pipeline end to end on fakes: reception, printing, retries, history and reports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::application::testing {
namespace {

using nlohmann::json;

// Adds nothing to AgentHarness; the TEST_F bodies use its fakes and run helper directly.
class JobPipeline : public AgentHarness {};

TEST_F(JobPipeline, ReceivedJobIsStoredPrintedRecordedAndReportedWithItsEvents) {
  log::testing::CaptureLogs logs;
  auto job = make_job("j1");
  // Two copies travel in a single output call, as the call checks below show, not as two calls.
  job.copies = 2;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(job);
    // Checked before waiting for job.done: reception itself writes the queue entry.
    EXPECT_TRUE(queue->entry("j1").has_value()) << "stored before the worker runs";
    co_await pass.next_event(events::kJobDone);
    co_await pass.wait_reports(1);
    co_await pass.stop();

    // names(true) also lists status.changed, which names() leaves out in the other tests.
    EXPECT_THAT(pass.names(true), ElementsAre("job.received", "status.changed", "job.started",
                                              "status.changed", "job.done"));
    EXPECT_EQ(pass.seen[0].data,
              json({{"job_id", "j1"}, {"printer", "zebra"}, {"title", "Etiqueta j1"}}));
    EXPECT_EQ(pass.seen[1].data["current_job"], "j1");
    EXPECT_EQ(pass.seen[2].data, json({{"attempt", 1}, {"job_id", "j1"}, {"printer", "zebra"}}));
    // current_job is j1 while printing and null once the print ends.
    EXPECT_EQ(pass.seen[3].data["current_job"], nullptr);
    // The done event's payload is exactly the JSON form of the job's history line.
    EXPECT_EQ(pass.seen[4].data, domain::history_entry_to_json(history->entries().at(0)));
    EXPECT_EQ(pass.seen[4].data["outcome"], "done");
    EXPECT_EQ(pass.seen[4].data["attempts"], 1);
  });
  const auto calls = outputs->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].printer, "zebra");
  EXPECT_EQ(calls[0].copies, 2u);
  EXPECT_EQ(calls[0].job_id, "j1");
  // The fake download returns the URL's own text as the content, so the printed bytes equal
  // content_url.
  EXPECT_EQ(std::string(calls[0].data.begin(), calls[0].data.end()), job.content_url);
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_FALSE(history->entries()[0].error_code.has_value());
  // The queue entry stays until the report is delivered, then goes.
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
  // Runs before the agent starts; it may change the job or script failures on the harness fakes.
  std::function<void(AgentHarness&, domain::Job&)> arrange;
  ErrorCode code;
  std::string message;
  // True means three attempts with two job.retrying events; false means one attempt and no
  // retrying event.
  bool retried;
};

// The using-declarations make api and outputs reachable from the table's lambdas, which receive
// AgentHarness& and cast it back to this fixture.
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
  // Arranged before run, so scripted failures are in place for the first attempt.
  c.arrange(*this, job);
  std::vector<AgentEvent> seen;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(job);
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
  // Attempt numbers count from 1; three attempts give 1, 2, 3.
  for (std::size_t i = 0; i < attempts; ++i) EXPECT_EQ(started_payloads[i]["attempt"], i + 1);
  ASSERT_EQ(retrying_payloads.size(), attempts - 1);
  // A retrying event follows each attempt except the last. With three attempts there are two, with
  // attempts 1 and 2; with one attempt the loop does not run.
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
  // The warning's retryable field is logged as the text "true" or "false".
  EXPECT_EQ(warn->field("retryable"), c.retried ? "true" : "false");
}

// Each case's name field becomes the generated test name.
INSTANTIATE_TEST_SUITE_P(
    Table, JobFailures,
    ::testing::Values(
        FailureCase{"PrinterNameDiffersInCase",
                    [](AgentHarness&, domain::Job& job) { job.printer_system_name = "Zebra"; },
                    ErrorCode::PrinterOffline, "impressora Zebra não encontrada", true},
        FailureCase{"SpoolerError",
                    [](AgentHarness& h, domain::Job&) {
                      // Three failures, one for each attempt; with fewer, a later attempt would
                      // print and the job would end done.
                      for (int i = 0; i < 3; ++i) {
                        static_cast<JobFailures&>(h).outputs->script(
                            std::unexpected(print_error(ErrorCode::SpoolerError, "fila recusou")));
                      }
                    },
                    ErrorCode::SpoolerError, "fila recusou", true},
        FailureCase{"DownloadTimeout",
                    [](AgentHarness& h, domain::Job& job) {
                      for (int i = 0; i < 3; ++i) {
                        // Downloads are scripted per URL, three times so that every attempt times
                        // out.
                        static_cast<JobFailures&>(h).api->script_download(
                            job.content_url,
                            std::unexpected(print_error(
                                ErrorCode::Timeout, "download respondeu 503 Service Unavailable")));
                      }
                    },
                    ErrorCode::Timeout, "download respondeu 503 Service Unavailable", true},
        FailureCase{"DownloadRefused",
                    [](AgentHarness& h, domain::Job& job) {
                      // A single failure is enough: BadContent is not retried, so only one
                      // download happens.
                      static_cast<JobFailures&>(h).api->script_download(
                          job.content_url,
                          std::unexpected(print_error(ErrorCode::BadContent,
                                                      "download respondeu 404 Not Found")));
                    },
                    ErrorCode::BadContent, "download respondeu 404 Not Found", false},
        FailureCase{"PdfOnNetworkPrinter",
                    [](AgentHarness&, domain::Job& job) {
                      // A PDF on the "rede" printer fails at once as unsupported, with no retry.
                      job.printer_system_name = "rede";
                      job.format = domain::JobFormat::Pdf;
                    },
                    ErrorCode::UnsupportedFormat, "PDF não é suportado em impressora de rede",
                    false}),
    [](const auto& p) { return std::string(p.param.name); });

// The second attempt waits for the retry delay: a shorter wait started after the failure ends
// first, with the job not yet started again.
TEST_F(JobPipeline, RetryWaitsTheDelayAndFailureThenSuccessIsDone) {
  settings.retry_delay = std::chrono::milliseconds(300);
  // Only the first print fails; the second attempt succeeds.
  outputs->script(std::unexpected(print_error(ErrorCode::SpoolerError, "fila recusou")));
  std::size_t prints_before_the_delay = 0;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(make_job("j1"));
    co_await pass.next_event(events::kJobRetrying);
    // One millisecond is far shorter than the 300 ms delay, so the job must not have started again
    // by now.
    co_await runtime::sleep_for(std::chrono::milliseconds(1), runtime::CancelToken());
    prints_before_the_delay = outputs->calls().size();
    pass.drain();
    EXPECT_EQ(pass.names(),
              (std::vector<std::string>{"job.received", "job.started", "job.retrying"}));
    co_await pass.next_event(events::kJobStarted);
    co_await pass.next_event(events::kJobDone);
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"j1"}};
    // The failed first attempt is not reported; only the final Done is.
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(prints_before_the_delay, 1u);
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(history->entries()[0].attempts, 2u);
  EXPECT_EQ(outputs->calls().size(), 2u);
}

TEST_F(JobPipeline, OperatorRetryEndsTheWaitAtOnce) {
  // An hour's delay means job.done within the test can only come from retry_now ending the wait
  // early.
  settings.retry_delay = std::chrono::hours(1);
  outputs->script(std::unexpected(print_error(ErrorCode::PrinterOffline, "sem papel")));
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(make_job("j1"));
    co_await pass.next_event(events::kJobRetrying);
    pass.control().retry_now();
    auto done = co_await pass.next_event(events::kJobDone);
    EXPECT_EQ(done.data["attempts"], 2);
    co_await pass.stop();
  });
}

TEST_F(JobPipeline, AttemptsCountAcrossRestarts) {
  auto job = make_job("j1");
  // The stored entry already counts two attempts from an earlier run, so the replay's attempt is
  // the third and last: 2 + 1 = 3.
  queue->put(stored_entry(job, 2, "2024-01-01T00:00:00Z"));
  // One scripted timeout suffices: although timeouts are retried, no attempt remains after the
  // third.
  api->script_download(job.content_url,
                       std::unexpected(print_error(ErrorCode::Timeout, "baixar conteúdo: [url]")));
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    // Nothing is received; the job comes from replaying the stored entry at start.
    auto started = co_await pass.next_event(events::kJobStarted);
    EXPECT_EQ(started.data["attempt"], 3);
    co_await pass.next_event(events::kJobFailed);
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{
        report::Failed{"j1", print_error(ErrorCode::Timeout, "baixar conteúdo: [url]"), true}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(history->entries().at(0).attempts, 3u);
  // The history keeps the received_at of the stored entry, not the time of the replay.
  EXPECT_EQ(history->entries().at(0).received_at, "2024-01-01T00:00:00Z");
}

}  // namespace
}  // namespace ovra::application::testing
