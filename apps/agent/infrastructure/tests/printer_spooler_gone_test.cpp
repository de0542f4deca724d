// A spooler that goes away in the middle of a job, freezes, or loses its final answer: the job
// fails with a print error or is settled from the spooler job's state, nothing is left behind,
// and nothing prints twice.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "ovra/domain/io_error.hpp"
#include "ovra/infrastructure/printer/discovery.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/infrastructure/printer/test_page.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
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
// IPP job states.
constexpr int kPending = 3;
constexpr int kProcessing = 5;
constexpr int kCanceled = 7;
constexpr int kCompleted = 9;

constexpr int kGone = BreakingIppServer::kJobGone;

// The breaking server drops by closing, never by going quiet: generous limits cost nothing and
// keep a slow answer on a loaded machine from reading as a lost one.
const SpoolerLimits kLimits{30s, 60s};

SpoolerSink sink_with_own_ledger(std::shared_ptr<UnsettledSpoolerJobs> ledger = nullptr,
                                 std::string job = "j1") {
  return SpoolerSink("zebra", kLimits,
                     ledger ? std::move(ledger) : std::make_shared<UnsettledSpoolerJobs>(),
                     std::move(job));
}

void point_cups_at(const std::string& server) {
  ::setenv("CUPS_SERVER", server.c_str(), 1);
  cupsSetServer(server.c_str());
}

TEST_F(SpoolerGoneTest, DocumentBrokenOffFailsAndTheJobIsCancelled) {
  const std::string big(4 << 20, 'x');  // more than a socket buffer holds
  BreakingIppServer server(Drop::DocumentStart);
  server.use();
  auto printed = sink_with_own_ledger().print(bytes(big), 2);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().code, ErrorCode::SpoolerError) << printed.error().message;
  // Where the client notices depends on timing.
  EXPECT_TRUE(printed.error().message.starts_with("cupsSendRequest: ") ||
              printed.error().message.starts_with("cupsWriteRequestData: "))
      << printed.error().message;
  EXPECT_EQ(server.operations(), (std::vector<Op>{kCreate, kSend, kCancel}));
}

// The whole document went out and the answer was lost: the job's state decides, and a retry of
// the same document never prints it a second time.
TEST_F(SpoolerGoneTest, LostFinalAnswerNeverPrintsTwice) {
  struct Case {
    int state;
    bool printed;
    std::vector<Op> operations;
  };
  const Case cases[] = {
      {kCompleted, true, {kCreate, kSend, kGetState}},
      {kProcessing, true, {kCreate, kSend, kGetState}},
      {kPending, false, {kCreate, kSend, kGetState, kCancel}},
      {kCanceled, false, {kCreate, kSend, kGetState}},
      {kGone, false, {kCreate, kSend, kGetState}},  // the spooler restarted: nothing will print
  };
  for (const Case& c : cases) {
    BreakingIppServer server(Drop::BeforeResponse);
    server.set_job_state(c.state);
    server.use();
    auto printed = sink_with_own_ledger().print(bytes("^XA^FDrotulo^FS^XZ"), 1);
    EXPECT_EQ(printed.has_value(), c.printed) << c.state;
    if (!printed) {
      EXPECT_EQ(printed.error().code, ErrorCode::SpoolerError);
      EXPECT_TRUE(printed.error().message.starts_with("cupsGetResponse: "))
          << printed.error().message;
    }
    EXPECT_EQ(server.operations(), c.operations) << c.state;
  }

  // The state cannot be learned: the retry sends nothing until it can.
  const auto ledger = std::make_shared<UnsettledSpoolerJobs>();
  const std::string label = "^XA^FDunico^FS^XZ";
  BreakingIppServer server(Drop::BeforeResponse);  // answers without a job-state
  server.use();
  auto lost = sink_with_own_ledger(ledger).print(bytes(label), 2);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().code, ErrorCode::SpoolerError);
  EXPECT_TRUE(
      lost.error().message.ends_with("; trabalho 42 sem estado conhecido: job-state ausente"))
      << lost.error().message;

  server.set_refusing(true);
  auto unreachable = sink_with_own_ledger(ledger).print(bytes(label), 2);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().code, ErrorCode::SpoolerError);
  EXPECT_TRUE(
      unreachable.error().message.starts_with("trabalho 42 de zebra sem estado conhecido: "))
      << unreachable.error().message;
  EXPECT_EQ(server.operations(), (std::vector<Op>{kCreate, kSend, kGetState}));

  // Another job is not held back, even with the same label.
  server.set_refusing(false);
  server.set_drop(Drop::Never);
  ASSERT_TRUE(sink_with_own_ledger(ledger, "j2").print(bytes(label), 2).has_value());

  // Still waiting in the queue: cancelled, then printed again, once.
  server.set_job_state(kPending);
  ASSERT_TRUE(sink_with_own_ledger(ledger).print(bytes(label), 2).has_value());
  ASSERT_TRUE(sink_with_own_ledger(ledger).print(bytes(label), 2).has_value());
  EXPECT_EQ(server.operations(),
            (std::vector<Op>{kCreate, kSend, kGetState, kCreate, kSend, kGetState, kCancel, kCreate,
                             kSend, kCreate, kSend}));

  // Printed after all: the retry succeeds without sending anything.
  BreakingIppServer again(Drop::BeforeResponse);
  again.use();
  ASSERT_FALSE(sink_with_own_ledger(ledger).print(bytes(label), 2).has_value());
  again.set_job_state(kCompleted);
  ASSERT_TRUE(sink_with_own_ledger(ledger).print(bytes(label), 2).has_value());
  ASSERT_TRUE(sink_with_own_ledger(ledger).print(bytes(label), 2).has_value());  // settled at once
  EXPECT_EQ(again.operations(),
            (std::vector<Op>{kCreate, kSend, kGetState, kGetState, kCreate, kSend, kGetState}));
}

// A byte-identical label of another job (a reprint, a price label) is printed, not taken for the
// earlier job's spooler job.
TEST_F(SpoolerGoneTest, SameLabelOfAnotherJobIsPrinted) {
  const auto ledger = std::make_shared<UnsettledSpoolerJobs>();
  const std::string label = "^XA^FDfrágil^FS^XZ";
  BreakingIppServer server(Drop::BeforeResponse);  // the state of the lost one is not known
  server.use();
  ASSERT_FALSE(sink_with_own_ledger(ledger, "j1").print(bytes(label), 1).has_value());

  server.set_job_state(kCompleted);
  server.set_drop(Drop::Never);
  ASSERT_TRUE(sink_with_own_ledger(ledger, "j2").print(bytes(label), 1).has_value());
  ASSERT_TRUE(sink_with_own_ledger(ledger, "j1").print(bytes(label), 1).has_value());
  // A test page has no job to be retried and leaves nothing behind.
  server.set_job_state(0);
  server.set_drop(Drop::BeforeResponse);
  ASSERT_FALSE(sink_with_own_ledger(ledger, "").print(bytes(label), 1).has_value());
  server.set_drop(Drop::Never);
  ASSERT_TRUE(sink_with_own_ledger(ledger, "").print(bytes(label), 1).has_value());
  EXPECT_EQ(server.operations(),
            (std::vector<Op>{kCreate, kSend, kGetState, kCreate, kSend, kGetState, kCreate, kSend,
                             kGetState, kCreate, kSend}));
}

// A spooler job the spooler forgot (it restarted) or that was remembered too long no longer
// holds its job back: the retry prints it.
TEST_F(SpoolerGoneTest, ForgottenOrOldSpoolerJobNoLongerHoldsTheJobBack) {
  auto now = UnsettledSpoolerJobs::Clock::time_point{};
  const auto ledger = std::make_shared<UnsettledSpoolerJobs>(1h, [&] { return now; });
  const std::string label = "^XA^FDx^FS^XZ";
  BreakingIppServer server(Drop::BeforeResponse);
  server.use();
  ASSERT_FALSE(sink_with_own_ledger(ledger, "j1").print(bytes(label), 1).has_value());
  ASSERT_FALSE(sink_with_own_ledger(ledger, "j2").print(bytes(label), 1).has_value());

  server.set_drop(Drop::Never);
  server.set_job_state(kGone);
  ASSERT_TRUE(sink_with_own_ledger(ledger, "j1").print(bytes(label), 1).has_value());

  server.set_refusing(true);
  ASSERT_FALSE(sink_with_own_ledger(ledger, "j2").print(bytes(label), 1).has_value());
  server.set_refusing(false);
  now += 1h;
  log::testing::CaptureLogs logs;
  ASSERT_TRUE(sink_with_own_ledger(ledger, "j2").print(bytes(label), 1).has_value());
  const auto* dropped =
      logs.find(log::Level::warn, "trabalho do spooler sem estado conhecido esquecido por idade");
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->field("spooler_job"), "42");
  EXPECT_EQ(server.operations(),
            (std::vector<Op>{kCreate, kSend, kGetState, kCreate, kSend, kGetState, kGetState,
                             kCreate, kSend, kCreate, kSend}));
}

// Each entry belongs to one attempt: an older attempt's settling never removes a newer entry,
// and a full list says which spooler job it let go.
TEST(UnsettledSpoolerJobs, ForgetsOnlyItsOwnEntryAndWarnsWhenFull) {
  UnsettledSpoolerJobs jobs;
  jobs.remember("a", 1);
  jobs.remember("a", 2);
  jobs.forget("a", 1);
  EXPECT_EQ(jobs.find("a"), 2);
  jobs.forget("a", 2);
  EXPECT_EQ(jobs.find("a"), std::nullopt);

  for (int i = 0; i < static_cast<int>(UnsettledSpoolerJobs::kMaxKept); ++i) {
    jobs.remember("k" + std::to_string(i), 100 + i);
  }
  log::testing::CaptureLogs logs;
  jobs.remember("last", 7);
  const auto* dropped = logs.find(
      log::Level::warn, "trabalho do spooler sem estado conhecido esquecido; lista cheia");
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->field("spooler_job"), "100");
  EXPECT_EQ(jobs.find("k0"), std::nullopt);
  EXPECT_EQ(jobs.find("k1"), 101);
  EXPECT_EQ(jobs.find("last"), 7);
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
    auto printed = SpoolerSink("zebra", limits, std::make_shared<UnsettledSpoolerJobs>())
                       .print(bytes("^XA^XZ"), 1);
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
  auto refused = SpoolerSink("zebra", kLimits, std::make_shared<UnsettledSpoolerJobs>())
                     .print(bytes("^XA^XZ"), 1);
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
  settings.search_dir = fs::path(bin);
  settings.temp_dir = temp.path();
  settings.poll_interval = 5ms;
  const std::string pdf = test_page_pdf("laser", "Estação", "2026-01-02T03:04:05Z");
  const domain::PrintError spooler{
      ErrorCode::SpoolerError,
      "ovra-pdf-print não conseguiu entregar o PDF ao spooler (exit code: 3)"};
  const domain::PrintError unknown{
      ErrorCode::BadContent,
      "ovra-pdf-print perdeu a resposta do spooler; o PDF pode ter sido impresso (exit code: 4)"};

  struct Case {
    Drop drop;
    int state;  // answered to Get-Job-Attributes; 0: none
    std::optional<domain::PrintError> error;
    Op last;
  };
  const Case cases[] = {
      {Drop::DocumentStart, kPending, spooler, kCancel},  // a small PDF looks sent whole
      {Drop::BeforeResponse, kPending, spooler, kCancel},
      {Drop::BeforeResponse, kCompleted, std::nullopt, kGetState},
      {Drop::BeforeResponse, 0, unknown, kGetState},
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
  // No spooler at all.
  testing::TempDir nothing;
  ::setenv("CUPS_SERVER", (nothing.path() / "cups.sock").c_str(), 1);
  auto printed = SumatraSink("laser", std::nullopt, settings).print(bytes(pdf), 1);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error(), spooler);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace ovra::infrastructure::printer
