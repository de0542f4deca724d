// A spooler that goes away in the middle of a job, freezes, or loses its final answer: the job
// fails with a print error or is settled from the spooler job's state, nothing is left behind,
// and nothing prints twice.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "ovra/domain/io_error.hpp"
#include "ovra/infrastructure/printer/bounded.hpp"
#include "ovra/infrastructure/printer/discovery.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/infrastructure/printer/test_page.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "printer/cups_client.hpp"
#include "printer_peers.hpp"

namespace ovra::infrastructure::printer {
namespace {

namespace fs = std::filesystem;
using domain::ErrorCode;
using testing::BreakingIppServer;
using Drop = BreakingIppServer::DropAt;
using namespace std::chrono_literals;
using testing::bytes;

// The tests point CUPS_SERVER elsewhere; later tests of this process get it back.
class SpoolerGoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* s = std::getenv("CUPS_SERVER")) saved_ = s;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("CUPS_SERVER", saved_->c_str(), 1);
    } else {
      ::unsetenv("CUPS_SERVER");
    }
    cupsSetServer(nullptr);  // back to the environment's server
  }
  std::optional<std::string> saved_;
};

using Op = BreakingIppServer::Operation;
constexpr std::int32_t kJob = BreakingIppServer::kJobId;
const Op kCreate{0x0005, 0};
const Op kSend{0x0006, kJob};
const Op kCancel{0x0008, kJob};
const Op kGetState{0x0009, kJob};
const Op kGetJobs{0x000A, 0};
const Op kRelease{0x000D, kJob};
// IPP job states.
constexpr int kPending = 3;
constexpr int kHeld = 4;
constexpr int kProcessing = 5;
constexpr int kStopped = 6;
constexpr int kCanceled = 7;
constexpr int kCompleted = 9;

constexpr int kGone = BreakingIppServer::kJobGone;

// The breaking server drops by closing, never by going quiet: generous limits cost nothing and
// keep a slow answer on a loaded machine from reading as a lost one.
const SpoolerLimits kLimits{30s, 60s};

// A sink as a fresh agent makes it: nothing in memory from earlier attempts.
SpoolerSink fresh_sink(std::string job = "j1") {
  return SpoolerSink("zebra", kLimits, std::make_shared<SpoolerAttempts>(), std::move(job));
}

void point_cups_at(const std::string& server) {
  ::setenv("CUPS_SERVER", server.c_str(), 1);
  cupsSetServer(server.c_str());
}

TEST_F(SpoolerGoneTest, DocumentBrokenOffFailsAndTheJobIsCancelled) {
  const std::string big(4 << 20, 'x');  // more than a socket buffer holds
  BreakingIppServer server(Drop::DocumentStart);
  server.use();
  auto printed = fresh_sink().print(bytes(big), 2);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().code, ErrorCode::SpoolerError) << printed.error().message;
  // Where the client notices depends on timing.
  EXPECT_TRUE(printed.error().message.starts_with("cupsSendRequest: ") ||
              printed.error().message.starts_with("cupsWriteRequestData: "))
      << printed.error().message;
  EXPECT_EQ(server.operations(), (std::vector<Op>{kGetJobs, kCreate, kSend, kCancel}));
}

// An answer was lost after the whole document went out: the job's state decides. A job still
// held never printed and is cancelled without racing the scheduler; a released one prints.
TEST_F(SpoolerGoneTest, LostAnswerIsSettledFromTheHeldOrReleasedJob) {
  struct Case {
    Drop drop;
    int state;
    bool printed;
    std::vector<Op> settling;  // after Create-Job and Send-Document
    bool held_by_us = true;    // a held job carries the marks of our own hold
    std::string ending = {};   // of the error's text
  };
  const Case cases[] = {
      // The document's answer: the job was never released.
      {Drop::BeforeResponse, kHeld, false, {kGetState, kCancel, kGetState}},
      {Drop::BeforeResponse, kGone, false, {kGetState}},  // the spooler restarted
      // Held by someone else, or stopped: it went on its way and may have printed in part. It is
      // neither cancelled nor sent again, and counts as handed to the spooler: a failure
      // reported now and a reprint from the cloud would print it twice.
      {Drop::BeforeResponse, kHeld, true, {kGetState}, false},
      // Release-Job's answer: released or not.
      {Drop::ReleaseResponse, kPending, true, {kRelease, kGetState}},
      {Drop::ReleaseResponse, kProcessing, true, {kRelease, kGetState}},
      {Drop::ReleaseResponse, kCompleted, true, {kRelease, kGetState}},
      {Drop::ReleaseResponse, kHeld, false, {kRelease, kGetState, kCancel, kGetState}},
      {Drop::ReleaseResponse, kHeld, true, {kRelease, kGetState}, false},
      {Drop::ReleaseResponse, kStopped, true, {kRelease, kGetState}, true},
      // Gone once released: it may have printed before the spooler forgot it.
      {Drop::ReleaseResponse, kGone, true, {kRelease, kGetState}},
      {Drop::ReleaseResponse, kCanceled, false, {kRelease, kGetState}},
      // A value that is no job state tells nothing: neither printed nor cancelled.
      {Drop::ReleaseResponse,
       16,
       false,
       {kRelease, kGetState},
       true,
       "job-state desconhecido (16)"},
  };
  for (const Case& c : cases) {
    BreakingIppServer server(c.drop);
    server.set_job_state(c.state);
    server.set_held_by_us(c.held_by_us);
    server.use();
    log::testing::CaptureLogs logs;
    auto printed = fresh_sink().print(bytes("^XA^FDrotulo^FS^XZ"), 1);
    EXPECT_EQ(printed.has_value(), c.printed) << c.state;
    const bool stalled = c.state == kStopped || (c.state == kHeld && !c.held_by_us);
    const auto* warned =
        logs.find(log::Level::warn, "resposta do spooler perdida; trabalho parado após liberado");
    EXPECT_EQ(warned != nullptr, stalled) << c.state;
    if (warned != nullptr) {
      EXPECT_EQ(warned->field("spooler_job"), "42");
      EXPECT_EQ(warned->field("state"),
                std::string("trabalho 42 de zebra não terminou no spooler (") +
                    (c.state == kStopped ? "parado" : "retido") + ")");
    }
    if (!printed) {
      EXPECT_EQ(printed.error().code, ErrorCode::SpoolerError);
      EXPECT_TRUE(printed.error().message.starts_with(
          c.drop == Drop::ReleaseResponse ? "Release-Job: " : "cupsGetResponse: "))
          << printed.error().message;
      EXPECT_TRUE(printed.error().message.ends_with(c.ending)) << printed.error().message;
    }
    std::vector<Op> expected{kGetJobs, kCreate, kSend};
    expected.insert(expected.end(), c.settling.begin(), c.settling.end());
    EXPECT_EQ(server.operations(), expected) << c.state;
  }
}

// The state of a released job cannot be learned and the agent restarts: the next attempt, with
// nothing in memory, finds the spooler job by the agent's job id and prints nothing twice.
TEST_F(SpoolerGoneTest, RetryAfterRestartFindsTheEarlierSpoolerJob) {
  const std::string label = "^XA^FDunico^FS^XZ";
  BreakingIppServer server(Drop::ReleaseResponse);  // answers without a job-state
  server.use();
  auto lost = fresh_sink().print(bytes(label), 2);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().code, ErrorCode::SpoolerError);
  EXPECT_TRUE(lost.error().message.starts_with("Release-Job: ")) << lost.error().message;
  EXPECT_TRUE(
      lost.error().message.ends_with("; trabalho 42 sem estado conhecido: job-state ausente"))
      << lost.error().message;

  // Still unreachable: nothing is sent.
  server.set_refusing(true);
  auto unreachable = fresh_sink().print(bytes(label), 2);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message.starts_with("Get-Jobs(zebra): "))
      << unreachable.error().message;

  // Released after all: the retry succeeds without sending anything.
  server.set_refusing(false);
  server.set_drop(Drop::Never);
  server.set_job_state(kProcessing);
  log::testing::CaptureLogs logs;
  ASSERT_TRUE(fresh_sink().print(bytes(label), 2).has_value());
  const auto* found =
      logs.find(log::Level::info, "documento já entregue por trabalho anterior do spooler");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->field("spooler_job"), "42");
  EXPECT_EQ(found->field("job"), "j1");
  EXPECT_EQ(server.operations(),
            (std::vector<Op>{kGetJobs, kCreate, kSend, kRelease, kGetState, kGetJobs}));

  // Another job is not held back, even with the same label.
  ASSERT_TRUE(fresh_sink("j2").print(bytes(label), 2).has_value());
  EXPECT_EQ(server.operations().size(), 10u);  // Get-Jobs, Create, Send, Release

  // Left held by an attempt that never released it (the agent stopped mid-print): cancelled,
  // then printed once.
  BreakingIppServer again(Drop::BeforeResponse);
  again.use();
  ASSERT_FALSE(fresh_sink("j3").print(bytes(label), 1).has_value());  // the state is unknown
  again.set_drop(Drop::Never);
  again.set_job_state(kHeld);
  ASSERT_TRUE(fresh_sink("j3").print(bytes(label), 1).has_value());
  EXPECT_EQ(again.operations(), (std::vector<Op>{kGetJobs, kCreate, kSend, kGetState, kGetJobs,
                                                 kCancel, kGetState, kCreate, kSend, kRelease}));
  // A finished or cancelled earlier job does not hold a print back... unless it was released.
  again.set_job_state(kCanceled);
  ASSERT_TRUE(fresh_sink("j3").print(bytes(label), 1).has_value());
  EXPECT_EQ(again.operations().size(), 14u);  // Get-Jobs, Create, Send, Release
  // Held by someone else or stopped (it may have printed in part): counted as handed to the
  // spooler with a warning, and nothing is sent or cancelled.
  again.set_held_by_us(false);
  for (const auto& [state, how] : {std::pair{kHeld, "retido"}, {kStopped, "parado"}}) {
    again.set_job_state(state);
    log::testing::CaptureLogs stalled_logs;
    ASSERT_TRUE(fresh_sink("j3").print(bytes(label), 1).has_value());
    const auto* warned = stalled_logs.find(
        log::Level::warn, "trabalho anterior do spooler parado após liberado; tido por entregue");
    ASSERT_NE(warned, nullptr);
    EXPECT_EQ(warned->field("spooler_job"), "42");
    EXPECT_EQ(warned->field("state"),
              std::string("trabalho 42 de zebra não terminou no spooler (") + how + ")");
    EXPECT_EQ(again.operations().back(), kGetJobs);
  }
  EXPECT_EQ(again.operations().size(), 16u);
}

// Release-Job was sent, its answer lost, and the spooler has since forgotten the job (restarted
// without it, or purged its history): it may have printed. The sent release was recorded on
// disk, so the next attempt, of an agent restarted in between, sends nothing.
TEST_F(SpoolerGoneTest, ForgottenReleasedJobCountsAsPrinted) {
  testing::TempDir journal;
  const std::string label = "^XA^FDso uma vez^FS^XZ";
  BreakingIppServer server(Drop::ReleaseResponse);  // no job-state: the outcome is unknown
  server.use();
  {
    SpoolerSink first("zebra", kLimits, std::make_shared<SpoolerAttempts>(journal.path()), "j1");
    ASSERT_FALSE(first.print(bytes(label), 1).has_value());
  }
  EXPECT_FALSE(fs::is_empty(journal.path()));
  server.set_drop(Drop::Never);
  server.set_job_state(kGone);  // listed no more
  auto attempts = std::make_shared<SpoolerAttempts>(journal.path());
  SpoolerSink retry("zebra", kLimits, attempts, "j1");
  ASSERT_TRUE(retry.print(bytes(label), 1).has_value());
  EXPECT_EQ(server.operations(),
            (std::vector<Op>{kGetJobs, kCreate, kSend, kRelease, kGetState, kGetJobs}));
  // Kept until the job's outcome is saved: an agent stopped before that sends nothing either.
  ASSERT_TRUE(SpoolerSink("zebra", kLimits, std::make_shared<SpoolerAttempts>(journal.path()), "j1")
                  .print(bytes(label), 1)
                  .has_value());
  EXPECT_EQ(server.operations().size(), 7u);
  attempts->outcome_saved("zebra", "j1");
  EXPECT_TRUE(fs::is_empty(journal.path()));

  // Once the outcome is saved, a later attempt of the job prints.
  ASSERT_TRUE(retry.print(bytes(label), 1).has_value());
  EXPECT_EQ(server.operations().size(), 11u);  // Get-Jobs, Create, Send, Release
  // That release was answered, and is kept too until its outcome is saved.
  server.set_job_state(kGone);
  ASSERT_TRUE(SpoolerSink("zebra", kLimits, std::make_shared<SpoolerAttempts>(journal.path()), "j1")
                  .print(bytes(label), 1)
                  .has_value());
  EXPECT_EQ(server.operations().size(), 12u);  // Get-Jobs only
  attempts->outcome_saved("zebra", "j1");
  EXPECT_TRUE(fs::is_empty(journal.path()));

  // A recorded release whose job the spooler lists as cancelled did not print: sent again.
  server.set_drop(Drop::ReleaseResponse);
  server.set_job_state(0);
  ASSERT_FALSE(
      SpoolerSink("zebra", kLimits, std::make_shared<SpoolerAttempts>(journal.path()), "j2")
          .print(bytes(label), 1)
          .has_value());
  server.set_drop(Drop::Never);
  server.set_job_state(kCanceled);
  ASSERT_TRUE(SpoolerSink("zebra", kLimits, std::make_shared<SpoolerAttempts>(journal.path()), "j2")
                  .print(bytes(label), 1)
                  .has_value());
  const auto ops = server.operations();
  EXPECT_EQ(std::vector<Op>(ops.end() - 4, ops.end()),
            (std::vector<Op>{kGetJobs, kCreate, kSend, kRelease}));
  attempts->outcome_saved("zebra", "j2");
  EXPECT_TRUE(fs::is_empty(journal.path()));
}

// The release cannot be recorded: sent anyway, a spooler that forgets the job would leave a
// retry nothing to settle it by. The held job is cancelled and the attempt fails as spooler
// trouble, to be retried.
TEST_F(SpoolerGoneTest, ReleaseThatCannotBeRecordedIsNotSent) {
  testing::TempDir temp;
  const fs::path not_a_folder = temp.path() / "file";
  { std::ofstream(not_a_folder) << "x"; }
  BreakingIppServer server(Drop::Never);
  server.use();
  auto printed = SpoolerSink("zebra", kLimits,
                             std::make_shared<SpoolerAttempts>(not_a_folder / "spooler"), "j1")
                     .print(bytes("^XA^XZ"), 1);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error(),
            (domain::PrintError{ErrorCode::SpoolerError,
                                "Release-Job: registro da liberação não gravado"}));
  EXPECT_EQ(server.operations(), (std::vector<Op>{kGetJobs, kCreate, kSend, kCancel}));

  // The same for the outside PDF program.
  const char* bin = std::getenv("OVRA_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "OVRA_TEST_BIN_DIR is set by ctest";
  BreakingIppServer pdf_server(Drop::Never);
  pdf_server.use();
  PdfProgramSettings settings;
  settings.search_dir = fs::path(bin);
  settings.temp_dir = temp.path();
  settings.attempts = std::make_shared<SpoolerAttempts>(not_a_folder / "spooler");
  const std::string pdf = test_page_pdf("laser", "Estação", "2026-01-02T03:04:05Z");
  auto pdf_printed = SumatraSink("laser", std::nullopt, settings, "pdf-1").print(bytes(pdf), 1);
  ASSERT_FALSE(pdf_printed.has_value());
  EXPECT_EQ(pdf_printed.error().code, ErrorCode::SpoolerError) << pdf_printed.error().message;
  EXPECT_EQ(pdf_server.operations(), (std::vector<Op>{kGetJobs, kCreate, kSend, kCancel}));
}

// At start-up only the releases of jobs still waiting for their outcome stay: of the others the
// outcome is saved (the agent stopped before it dropped them), the entry is gone, or a PDF
// program was killed half way.
TEST(SpoolerReleases, StartUpKeepsOnlyThoseOfPendingJobs) {
  testing::TempDir journal;
  const std::string odd = std::string("odd\x01id");  // its PDF release is named after its tag
  {
    SpoolerAttempts before(journal.path());
    ASSERT_TRUE(before.record_release("zebra", "j1", 11));
    ASSERT_TRUE(before.record_release("zebra", "j2", 12));
    ASSERT_TRUE(before.record_release("laser", "j1", 13));  // same job id, other queue
    for (const auto& [queue, job] : {std::pair{"laser", odd}, {"laser", std::string("pdf-9")}}) {
      const auto file = before.pdf_release_file(queue, cups::job_tag(job));
      ASSERT_TRUE(file.has_value());
      std::ofstream(*file) << "21\n";
      std::ofstream(file->string() + ".tmp") << "2";  // a killed program's
    }
  }
  SpoolerAttempts after(journal.path());
  after.keep_releases_of({{"zebra", "j1"}, {"laser", odd}});
  EXPECT_EQ(after.recorded_release("zebra", "j1"), 11);
  EXPECT_EQ(after.recorded_release("zebra", "j2"), std::nullopt);
  EXPECT_EQ(after.recorded_release("laser", "j1"), std::nullopt);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(journal.path())) {
    left.push_back(entry.path().extension().string());
  }
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".pdf-release", ".release", ".tmp"}));
  EXPECT_TRUE(fs::exists(*after.pdf_release_file("laser", cups::job_tag(odd))));
  // Its outcome saved, every release of the job goes.
  after.outcome_saved("zebra", "j1");
  after.outcome_saved("laser", odd);
  EXPECT_TRUE(fs::is_empty(journal.path()));
}

// A job of ours listed without its id cannot be cancelled or told apart: nothing is decided.
TEST_F(SpoolerGoneTest, EarlierJobWithoutAnIdIsNotSettled) {
  BreakingIppServer server(Drop::ReleaseResponse);
  server.use();
  ASSERT_FALSE(fresh_sink().print(bytes("^XA^XZ"), 1).has_value());
  server.set_drop(Drop::Never);
  server.set_job_state(kHeld);
  server.set_listed_without_id(true);
  auto retried = fresh_sink().print(bytes("^XA^XZ"), 1);
  ASSERT_FALSE(retried.has_value());
  EXPECT_EQ(retried.error(),
            (domain::PrintError{ErrorCode::SpoolerError,
                                "Get-Jobs(zebra): job-id ausente num trabalho de zebra"}));
  EXPECT_EQ(server.operations().back(), kGetJobs);
  EXPECT_EQ(server.operations().size(), 6u);
}

// An earlier spooler job of ours listed without a job-state enum, or with a value that is no
// job state, cannot be told released or not: the attempt fails, sending nothing and cancelling
// nothing.
TEST_F(SpoolerGoneTest, EarlierJobWithoutAStateIsNotTakenAsReleased) {
  const std::pair<int, std::string> cases[] = {
      {BreakingIppServer::kStateNotEnum, "job-state ausente"},
      {16, "job-state desconhecido (16)"},
      {2, "job-state desconhecido (2)"},
  };
  for (const auto& [state, text] : cases) {
    BreakingIppServer server(Drop::ReleaseResponse);
    server.use();
    ASSERT_FALSE(fresh_sink().print(bytes("^XA^XZ"), 1).has_value());
    server.set_drop(Drop::Never);
    server.set_job_state(state);
    auto retried = fresh_sink().print(bytes("^XA^XZ"), 1);
    ASSERT_FALSE(retried.has_value()) << state;
    EXPECT_EQ(retried.error(),
              (domain::PrintError{ErrorCode::SpoolerError,
                                  "Get-Jobs(zebra): " + text + " no trabalho 42"}));
    EXPECT_EQ(server.operations(),
              (std::vector<Op>{kGetJobs, kCreate, kSend, kRelease, kGetState, kGetJobs}));
  }
}

// Listing the spooler's jobs reads its whole history, so only a job an earlier attempt may have
// left a spooler job for does it: one pending when the agent started, or one whose attempt began
// and handed nothing over. Jobs pending at start-up unknown, every job does it.
TEST_F(SpoolerGoneTest, OnlyAJobThatMayHaveEarlierSpoolerJobsListsThem) {
  BreakingIppServer server(Drop::Never);
  server.use();
  auto attempts = std::make_shared<SpoolerAttempts>();
  attempts->keep_releases_of({{"zebra", "pending"}});
  const auto print = [&](const std::string& job) {
    return SpoolerSink("zebra", kLimits, attempts, job).print(bytes("^XA^XZ"), 1).has_value();
  };
  const auto last = [&](std::size_t n) {
    const auto ops = server.operations();
    return std::vector<Op>(ops.end() - static_cast<std::ptrdiff_t>(std::min(n, ops.size())),
                           ops.end());
  };
  ASSERT_TRUE(print("new"));
  EXPECT_EQ(server.operations(), (std::vector<Op>{kCreate, kSend, kRelease}));
  ASSERT_TRUE(print("pending"));
  EXPECT_EQ(last(4), (std::vector<Op>{kGetJobs, kCreate, kSend, kRelease}));

  // The document's answer lost and the job's state unknown: the retry finds the held job.
  server.set_drop(Drop::BeforeResponse);
  ASSERT_FALSE(print("failed"));
  EXPECT_EQ(last(3), (std::vector<Op>{kCreate, kSend, kGetState}));
  server.set_drop(Drop::Never);
  server.set_job_state(kHeld);
  ASSERT_TRUE(print("failed"));
  EXPECT_EQ(last(6), (std::vector<Op>{kGetJobs, kCancel, kGetState, kCreate, kSend, kRelease}));
  // Handed over now: the next job is new again.
  ASSERT_TRUE(print("next"));
  EXPECT_EQ(last(4), (std::vector<Op>{kRelease, kCreate, kSend, kRelease}));

  // Past their bound, attempts begun and never handed over make every job look.
  for (int i = 0; i < 10000; ++i) attempts->attempt_begins("left-" + std::to_string(i));
  EXPECT_FALSE(attempts->may_have_earlier("another"));
  attempts->attempt_begins("one-more");
  EXPECT_TRUE(attempts->may_have_earlier("another"));
  EXPECT_TRUE(SpoolerAttempts().may_have_earlier("another"));
}

// The state of a released job could not be learned by any attempt, and the job failed for good;
// the spooler printed it after all. The service offers the failed job again (the record of printed
// jobs knows only printed ones), to this agent or to one restarted with the failed entry still
// queued: the new attempt still looks, finds it printed and sends nothing.
TEST_F(SpoolerGoneTest, AJobThatFailedForGoodStillLooksForItsEarlierSpoolerJob) {
  const std::string label = "^XA^FDuma vez^FS^XZ";
  BreakingIppServer server(Drop::ReleaseResponse);  // answers without a job-state
  server.use();
  auto attempts = std::make_shared<SpoolerAttempts>();
  attempts->keep_releases_of({});
  const auto print = [&](const std::shared_ptr<SpoolerAttempts>& in) {
    return SpoolerSink("zebra", kLimits, in, "j1").print(bytes(label), 1).has_value();
  };
  ASSERT_FALSE(print(attempts));
  attempts->outcome_saved("zebra", "j1");  // failed for good
  server.set_drop(Drop::Never);
  server.set_job_state(kCompleted);
  auto restarted = std::make_shared<SpoolerAttempts>();
  restarted->keep_releases_of({}, {"j1"});

  ASSERT_TRUE(print(attempts));
  ASSERT_TRUE(print(restarted));
  EXPECT_EQ(server.operations(),
            (std::vector<Op>{kCreate, kSend, kRelease, kGetState, kGetJobs, kGetJobs}));
  // Found printed, it is handed over: a later job of the same id is new again.
  EXPECT_FALSE(attempts->may_have_earlier("j1"));
  EXPECT_FALSE(restarted->may_have_earlier("j1"));
}

// A test page has no job to be retried: it is not tagged, nothing is looked up for it, and a
// job of another agent job is not taken for it.
TEST_F(SpoolerGoneTest, TestPageIsNeitherTaggedNorLookedUp) {
  BreakingIppServer server(Drop::Never);
  server.use();
  server.set_job_state(kCompleted);
  ASSERT_TRUE(fresh_sink("").print(bytes("^XA^XZ"), 1).has_value());
  ASSERT_TRUE(fresh_sink("j1").print(bytes("^XA^XZ"), 1).has_value());  // the page is not j1's
  EXPECT_EQ(server.operations(),
            (std::vector<Op>{kCreate, kSend, kRelease, kGetJobs, kCreate, kSend, kRelease}));
}

// A spooler that accepts connections and never answers, or refuses them: every request of the
// attempt keeps the sink's limits, and the text says what happened.
TEST_F(SpoolerGoneTest, FrozenOrClosedSpoolerEndsTheAttemptWithinTheLimits) {
  std::uint16_t closed_port = 0;
  {
    testing::LoopbackPrinter frozen(false);  // accepts and never reads or answers
    closed_port = frozen.port();
    point_cups_at("127.0.0.1:" + std::to_string(frozen.port()));
    const SpoolerLimits limits{2s, 200ms};
    auto printed =
        SpoolerSink("zebra", limits, std::make_shared<SpoolerAttempts>()).print(bytes("^XA^XZ"), 1);
    ASSERT_FALSE(printed.has_value());
    EXPECT_EQ(printed.error(),
              (domain::PrintError{
                  ErrorCode::Timeout,
                  "cupsCreateJob(zebra): " + domain::IoError::from_errno(ETIMEDOUT).to_string()}));
    auto listed = enum_printers_level2(200ms);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error(),
              "CUPS-Get-Printers: " + domain::IoError::from_errno(ETIMEDOUT).to_string());
  }
  point_cups_at("127.0.0.1:" + std::to_string(closed_port));
  auto refused =
      SpoolerSink("zebra", kLimits, std::make_shared<SpoolerAttempts>()).print(bytes("^XA^XZ"), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            (domain::PrintError{
                ErrorCode::PrinterOffline,
                "cupsCreateJob(zebra): " + domain::IoError::from_errno(ECONNREFUSED).to_string()}));
}

TEST_F(SpoolerGoneTest, PdfProgramTellsSpoolerTroubleFromALostAnswer) {
  const char* bin = std::getenv("OVRA_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "OVRA_TEST_BIN_DIR is set by ctest";
  testing::TempDir temp;
  PdfProgramSettings settings;
  settings.attempts = std::make_shared<SpoolerAttempts>();
  settings.search_dir = fs::path(bin);
  settings.temp_dir = temp.path();
  const std::string pdf = test_page_pdf("laser", "Estação", "2026-01-02T03:04:05Z");
  const domain::PrintError spooler{
      ErrorCode::SpoolerError,
      "ovra-pdf-print não conseguiu entregar o PDF ao spooler (exit code: 3)"};
  const domain::PrintError unknown{
      ErrorCode::BadContent,
      "ovra-pdf-print perdeu a resposta do spooler; o PDF pode ter sido impresso (exit code: 4): "
      "ovra-pdf-print: Get-Job-Attributes(laser): job-state ausente"};

  struct Case {
    Drop drop;
    int state;  // answered to Get-Job-Attributes; 0: none
    std::optional<domain::PrintError> error;
    Op last;
  };
  const Case cases[] = {
      {Drop::DocumentStart, kHeld, spooler, kGetState},  // a small PDF looks sent whole
      {Drop::BeforeResponse, kHeld, spooler, kGetState},
      {Drop::BeforeResponse, 0, spooler, kGetState},  // held: it cannot print by itself
      {Drop::ReleaseResponse, kHeld, spooler, kGetState},
      {Drop::ReleaseResponse, kCompleted, std::nullopt, kGetState},
      {Drop::ReleaseResponse, kGone, std::nullopt, kGetState},  // may have printed before
      // Stopped once released: it may have printed in part, so it counts as handed over.
      {Drop::ReleaseResponse, kStopped, std::nullopt, kGetState},
      {Drop::ReleaseResponse, 0, unknown, kGetState},
      {Drop::Never, 0, std::nullopt, kRelease},
  };
  for (const Case& c : cases) {
    BreakingIppServer server(c.drop);
    server.set_job_state(c.state);
    server.use();
    auto printed = SumatraSink("laser", std::nullopt, settings).print(bytes(pdf), 1);
    if (c.error) {
      ASSERT_FALSE(printed.has_value());
      EXPECT_EQ(printed.error(), *c.error) << printed.error().message;
    } else {
      EXPECT_TRUE(printed.has_value()) << printed.error().message;
    }
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_EQ(server.operations().back(), c.last);
  }
  // With the agent's job id a lost Release-Job answer is worth a retry: the next attempt finds
  // the spooler job by its tag and sends nothing when it was released.
  {
    BreakingIppServer server(Drop::ReleaseResponse);
    server.use();
    auto lost = SumatraSink("laser", std::nullopt, settings, "pdf-1").print(bytes(pdf), 1);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), spooler);
    server.set_drop(Drop::Never);
    server.set_job_state(kProcessing);
    auto retried = SumatraSink("laser", std::nullopt, settings, "pdf-1").print(bytes(pdf), 1);
    EXPECT_TRUE(retried.has_value()) << retried.error().message;
    EXPECT_EQ(server.operations(),
              (std::vector<Op>{kGetJobs, kCreate, kSend, kRelease, kGetState, kGetJobs}));
    EXPECT_TRUE(fs::is_empty(temp.path()));
  }
  // A released PDF job the spooler has since forgotten counts as printed: the program keeps the
  // release it sent in the file the agent names, also for the attempt of a restarted agent.
  {
    testing::TempDir journal;
    PdfProgramSettings kept = settings;
    kept.attempts = std::make_shared<SpoolerAttempts>(journal.path());
    BreakingIppServer server(Drop::ReleaseResponse);  // and no job-state: the outcome is unknown
    server.use();
    auto lost = SumatraSink("laser", std::nullopt, kept, "pdf-2").print(bytes(pdf), 1);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error(), spooler);
    EXPECT_FALSE(fs::is_empty(journal.path()));
    server.set_drop(Drop::Never);
    server.set_job_state(kGone);
    kept.attempts = std::make_shared<SpoolerAttempts>(journal.path());
    auto retried = SumatraSink("laser", std::nullopt, kept, "pdf-2").print(bytes(pdf), 1);
    EXPECT_TRUE(retried.has_value()) << retried.error().message;
    EXPECT_EQ(server.operations(),
              (std::vector<Op>{kGetJobs, kCreate, kSend, kRelease, kGetState, kGetJobs}));
    // Kept until the agent saved the job's outcome.
    EXPECT_FALSE(fs::is_empty(journal.path()));
    kept.attempts->outcome_saved("laser", "pdf-2");
    EXPECT_TRUE(fs::is_empty(journal.path()));
  }
  // No spooler at all.
  testing::TempDir nothing;
  ::setenv("CUPS_SERVER", (nothing.path() / "cups.sock").c_str(), 1);
  auto printed = SumatraSink("laser", std::nullopt, settings).print(bytes(pdf), 1);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error(), spooler);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// The PDF program and its settings for these tests, the program taken from the build.
PdfProgramSettings pdf_settings(const fs::path& temp) {
  const char* bin = std::getenv("OVRA_TEST_BIN_DIR");
  EXPECT_NE(bin, nullptr) << "OVRA_TEST_BIN_DIR is set by ctest";
  PdfProgramSettings settings;
  settings.attempts = std::make_shared<SpoolerAttempts>();
  settings.search_dir = fs::path(bin != nullptr ? bin : ".");
  settings.temp_dir = temp;
  return settings;
}

// Held or stopped by someone else before it ever started, the spooler job printed nothing: it is
// cancelled and the document is sent again, by the retry when the answer was lost, at once when
// an earlier attempt left it. Neither counts as printed.
TEST_F(SpoolerGoneTest, JobHeldOrStoppedBeforeItStartedIsCancelledAndSentAgain) {
  testing::TempDir temp;
  const PdfProgramSettings settings = pdf_settings(temp.path());
  const std::string pdf = test_page_pdf("zebra", "Estação", "2026-01-02T03:04:05Z");
  for (const int state : {kHeld, kStopped}) {
    for (const bool through_program : {false, true}) {
      SCOPED_TRACE(std::to_string(state) + (through_program ? " pdf" : " raw"));
      BreakingIppServer server(Drop::ReleaseResponse);
      server.set_job_state(state);
      server.set_held_by_us(false);
      server.set_never_started(true);
      server.use();
      log::testing::CaptureLogs logs;
      const auto print = [&] {
        return through_program
                   ? SumatraSink("zebra", std::nullopt, settings, "j1").print(bytes(pdf), 1)
                   : fresh_sink().print(bytes("^XA^FDde novo^FS^XZ"), 1);
      };
      auto lost = print();
      ASSERT_FALSE(lost.has_value());
      EXPECT_EQ(lost.error().code, ErrorCode::SpoolerError) << lost.error().message;
      EXPECT_EQ(server.operations(), (std::vector<Op>{kGetJobs, kCreate, kSend, kRelease, kGetState,
                                                      kCancel, kGetState}));
      server.set_drop(Drop::Never);
      auto retried = print();
      ASSERT_TRUE(retried.has_value()) << retried.error().message;
      const auto ops = server.operations();
      EXPECT_EQ(std::vector<Op>(ops.begin() + 7, ops.end()),
                (std::vector<Op>{kGetJobs, kCancel, kGetState, kCreate, kSend, kRelease}));
      EXPECT_EQ(logs.count(log::Level::warn), 0u);
      EXPECT_TRUE(fs::is_empty(temp.path()));
    }
  }
}

// A PDF job counted printed because the spooler stopped it after it started is logged as a
// warning that names the spooler job: after a lost answer, and when an earlier attempt left it.
TEST_F(SpoolerGoneTest, StalledPdfJobIsPrintedWithAWarning) {
  testing::TempDir temp;
  const PdfProgramSettings settings = pdf_settings(temp.path());
  const std::string pdf = test_page_pdf("laser", "Estação", "2026-01-02T03:04:05Z");
  const std::string warning = "PDF parado no spooler após liberado; tido por impresso";
  {
    BreakingIppServer server(Drop::ReleaseResponse);
    server.set_job_state(kStopped);
    server.use();
    log::testing::CaptureLogs logs;
    auto printed = SumatraSink("laser", std::nullopt, settings).print(bytes(pdf), 1);
    ASSERT_TRUE(printed.has_value()) << printed.error().message;
    const auto* warned = logs.find(log::Level::warn, warning);
    ASSERT_NE(warned, nullptr);
    EXPECT_EQ(warned->field("printer"), "laser");
    EXPECT_EQ(warned->field("spooler_job"), "42");
    EXPECT_EQ(warned->field("state"), "trabalho 42 de laser não terminou no spooler (parado)");
  }
  BreakingIppServer server(Drop::ReleaseResponse);  // no job-state: the outcome is unknown
  server.use();
  ASSERT_FALSE(SumatraSink("laser", std::nullopt, settings, "pdf-1").print(bytes(pdf), 1));
  server.set_drop(Drop::Never);
  server.set_job_state(kHeld);
  server.set_held_by_us(false);  // held by hand once it had started
  log::testing::CaptureLogs logs;
  auto retried = SumatraSink("laser", std::nullopt, settings, "pdf-1").print(bytes(pdf), 1);
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  EXPECT_EQ(server.operations().back(), kGetJobs);  // nothing sent again
  const auto* warned = logs.find(log::Level::warn, warning);
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->field("job"), "pdf-1");
  EXPECT_EQ(warned->field("state"), "trabalho 42 de laser não terminou no spooler (retido)");
}

// The program exits with the stalled status only for an agent that asks for it: one that does
// not know the status would take it for bad content and have the label printed again.
TEST_F(SpoolerGoneTest, PdfProgramTellsAStalledJobOnlyWhenAsked) {
  testing::TempDir temp;
  const PdfProgramSettings settings = pdf_settings(temp.path());
  const fs::path file = temp.path() / "etiqueta.pdf";
  std::ofstream(file) << test_page_pdf("laser", "Estação", "2026-01-02T03:04:05Z");
  struct Case {
    std::vector<std::string> env;
    int code;
  };
  const Case cases[] = {
      {{}, 0},
      {{"OVRA_PDF_STALLED_STATUS=5"}, 5},
      {{"OVRA_PDF_STALLED_STATUS=1"}, 0},
  };
  for (const Case& c : cases) {
    BreakingIppServer server(Drop::ReleaseResponse);
    server.set_job_state(kStopped);
    server.use();
    auto ran = run_bounded({*settings.search_dir / "ovra-pdf-print",
                            {"-print-to", "laser", "-print-settings", "1x", "-silent",
                             "-exit-when-done", file.string()},
                            c.env,
                            {"PATH", "CUPS_*"}},
                           30s, /*keep_error_output=*/true);
    ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
    EXPECT_EQ(ran->signal, 0);
    EXPECT_EQ(ran->code, c.code) << ran->error_output;
    EXPECT_TRUE(ran->error_output.ends_with("\nspooler-job=42 state=stopped\n"))
        << ran->error_output;
  }
}

// Someone lets a job held or stopped before it started go between our look and our Cancel-Job:
// the scheduler starts it, and Cancel-Job still succeeds on it. The job is looked at again and,
// once started, counts as printed with a warning rather than being sent a second time; a look
// that fails leaves it unknown. Both after a lost answer and when an earlier attempt left it.
TEST_F(SpoolerGoneTest, JobStartedBeforeItsCancelIsNotSentAgain) {
  testing::TempDir temp;
  const PdfProgramSettings settings = pdf_settings(temp.path());
  const std::string pdf = test_page_pdf("zebra", "Estação", "2026-01-02T03:04:05Z");
  struct Case {
    int after_cancel;  // the job's state once cancelled; 0: it cannot be read
    const char* state_text;
  };
  const Case cases[] = {
      {kProcessing, "trabalho 42 de zebra começou antes de ser cancelado (em impressão)"},
      {kCanceled, "trabalho 42 de zebra começou antes de ser cancelado (cancelado)"},
      {kCompleted, "trabalho 42 de zebra começou antes de ser cancelado (concluído)"},
      {0, nullptr},
  };
  for (const Case& c : cases) {
    for (const bool through_program : {false, true}) {
      for (const bool earlier : {false, true}) {
        SCOPED_TRACE(std::to_string(c.after_cancel) + (through_program ? " pdf" : " raw") +
                     (earlier ? " earlier" : " lost"));
        BreakingIppServer server(Drop::ReleaseResponse);
        const auto print = [&] {
          return through_program
                     ? SumatraSink("zebra", std::nullopt, settings, "j1").print(bytes(pdf), 1)
                     : fresh_sink().print(bytes("^XA^FDuma vez^FS^XZ"), 1);
        };
        server.use();
        if (earlier) {  // the first attempt learns nothing; its retry finds the job
          ASSERT_FALSE(print().has_value());
          server.set_drop(Drop::Never);
        }
        server.set_job_state(kHeld);
        server.set_held_by_us(false);
        server.set_never_started(true);
        server.set_started_by_cancel(c.after_cancel);
        log::testing::CaptureLogs logs;
        auto printed = print();
        const auto ops = server.operations();
        EXPECT_EQ(std::count(ops.begin(), ops.end(), kCreate), 1);  // never sent again
        EXPECT_EQ(ops.back(), kGetState);
        if (c.state_text == nullptr) {
          ASSERT_FALSE(printed.has_value());
          EXPECT_EQ(printed.error().code, ErrorCode::SpoolerError) << printed.error().message;
          continue;
        }
        ASSERT_TRUE(printed.has_value()) << printed.error().message;
        ASSERT_EQ(logs.count(log::Level::warn), 1u);
        const auto events = logs.events();
        const auto warned = std::find_if(events.begin(), events.end(),
                                         [](const auto& e) { return e.level == log::Level::warn; });
        EXPECT_EQ(warned->field("spooler_job"), "42");
        EXPECT_EQ(warned->field("state"), c.state_text);
      }
    }
  }
}

// The PDF program's release record reached its name but the folder could not be flushed: the
// job is cancelled, and the record goes with it, or a later attempt would take the cancelled
// job, once the spooler purged it, for one that printed.
TEST_F(SpoolerGoneTest, PdfReleaseRecordThatIsNotDurableIsForgotten) {
  testing::TempDir temp;
  PdfProgramSettings settings = pdf_settings(temp.path());
  // The folder can be written but not opened for reading, also by root without its overrides.
  testing::TempDir programs;
  const fs::path real = *settings.search_dir / "ovra-pdf-print";
  const fs::path wrapper = programs.path() / "ovra-pdf-print";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                         << "[ \"$(id -u)\" = 0 ] && exec setpriv "
                            "--bounding-set=-dac_override,-dac_read_search -- "
                         << real << " \"$@\"\n"
                         << "exec " << real << " \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  settings.search_dir = programs.path();
  testing::TempDir journal;
  fs::permissions(journal.path(), fs::perms::owner_write | fs::perms::owner_exec);
  settings.attempts = std::make_shared<SpoolerAttempts>(journal.path());

  BreakingIppServer server(Drop::Never);
  server.use();
  const std::string pdf = test_page_pdf("laser", "Estação", "2026-01-02T03:04:05Z");
  auto printed = SumatraSink("laser", std::nullopt, settings, "pdf-1").print(bytes(pdf), 1);
  fs::permissions(journal.path(), fs::perms::owner_all);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().code, ErrorCode::SpoolerError) << printed.error().message;
  EXPECT_EQ(server.operations(), (std::vector<Op>{kGetJobs, kCreate, kSend, kCancel}));
  EXPECT_TRUE(fs::is_empty(journal.path()));
}

}  // namespace
}  // namespace ovra::infrastructure::printer
