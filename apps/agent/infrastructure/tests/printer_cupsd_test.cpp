// Spooler listing and spooler printing against a private cupsd; the queues print to loopback
// listeners that record the bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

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
using domain::PrinterConnection;
using domain::PrinterInfo;
using domain::PrinterKind;
using domain::PrinterState;
using namespace std::chrono_literals;
using testing::bytes;

const PrinterInfo* find(const std::vector<PrinterInfo>& list, std::string_view name) {
  for (const auto& p : list) {
    if (p.system_name == name) return &p;
  }
  return nullptr;
}

class CupsdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::PrivateCupsd::start();
    if (started) {
      cupsd_ = started->release();
    } else {
      start_error_ = new std::string(started.error());
    }
  }
  static void TearDownTestSuite() {
    delete cupsd_;
    cupsd_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
    if (cupsd_ == nullptr) {
      GTEST_FAIL() << "the private cupsd could not start: " << *start_error_;
    }
    cupsd_->use();
  }
  static void ok(const std::expected<void, std::string>& r) {
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  static testing::PrivateCupsd* cupsd_;
  static std::string* start_error_;
};
testing::PrivateCupsd* CupsdTest::cupsd_ = nullptr;
std::string* CupsdTest::start_error_ = nullptr;

TEST_F(CupsdTest, RawDocumentReachesThePrinterOncePerCopy) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("zebra_raw", printer.port()));
  SpoolerSink sink("zebra_raw", {}, std::make_shared<SpoolerAttempts>());
  const std::string zpl = test_page_zpl("zebra_raw", "Estação", "2026-01-02T03:04:05Z");
  ASSERT_TRUE(sink.print(bytes(zpl), 3).has_value());
  // A large document arrives whole.
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(sink.print(bytes(big), 0).has_value());
  const auto jobs = printer.wait_for_jobs(2);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], zpl + zpl + zpl);
  EXPECT_TRUE(jobs[1] == big) << jobs[1].size();
}

// Leaves a job on `queue` as a sink does before releasing it: held, tagged `tag`, with `data` as
// its whole document. Its id.
int held_job(http_t* http, const std::string& queue, const std::string& tag,
             const std::string& data) {
  const cups::Answer created = cups::create_job(http, queue, 0, tag);
  EXPECT_TRUE(created.ok()) << created.text << created.error;
  const int id = cups::job_id_of(created);
  EXPECT_TRUE(cups::start_document(http, queue, id, CUPS_FORMAT_RAW));
  EXPECT_EQ(cupsWriteRequestData(http, data.data(), data.size()), HTTP_STATUS_CONTINUE);
  EXPECT_TRUE(cups::read_answer(http, cups::printer_resource(queue)).ok());
  return id;
}

// What the sinks rely on: a job created held stays held with its whole document until released,
// and the spooler keeps our tag with the job and hands it back in a queue's job list, finished
// jobs included.
TEST_F(CupsdTest, HeldJobKeepsItsTagUntilReleased) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("probe", printer.port()));
  cups::Connection conn = cups::connect({});
  ASSERT_NE(conn.http, nullptr) << conn.error;
  http_t* http = conn.http.get();
  const int first = held_job(http, "probe", "job-a", "job-a");
  const int second = held_job(http, "probe", "job-b", "job-b");
  const cups::JobState first_state = cups::job_state(http, "probe", first);
  EXPECT_EQ(first_state.state, IPP_JSTATE_HELD);
  EXPECT_TRUE(first_state.held_by_us);  // the spooler tells our own hold apart

  const cups::TaggedJobs held = cups::tagged_jobs(http, "probe", "job-a");
  ASSERT_TRUE(held.ok()) << held.text << held.error;
  ASSERT_EQ(held.jobs.size(), 1u);
  EXPECT_EQ(held.jobs[0].id, first);
  EXPECT_EQ(held.jobs[0].state, IPP_JSTATE_HELD);
  EXPECT_TRUE(held.jobs[0].held_by_us);
  EXPECT_FALSE(cups::released(held.jobs[0].state));

  ASSERT_TRUE(cups::release_job(http, "probe", second).ok());
  ASSERT_TRUE(cups::cancel_job(http, "probe", first).ok());
  EXPECT_EQ(printer.wait_for_jobs(1), std::vector<std::string>{"job-b"});
  const cups::TaggedJobs released = cups::tagged_jobs(http, "probe", "job-b");
  ASSERT_TRUE(released.ok());
  ASSERT_EQ(released.jobs.size(), 1u);
  EXPECT_EQ(released.jobs[0].id, second);
  EXPECT_TRUE(cups::released(released.jobs[0].state)) << released.jobs[0].state;
  // A finished job is still listed, with its final state.
  const cups::TaggedJobs cancelled = cups::tagged_jobs(http, "probe", "job-a");
  ASSERT_EQ(cancelled.jobs.size(), 1u);
  EXPECT_EQ(cancelled.jobs[0].state, IPP_JSTATE_CANCELED);
  EXPECT_TRUE(cups::tagged_jobs(http, "probe", "job").jobs.empty());  // whole values only
}

// An agent that stopped mid-job left a spooler job behind: released (its answer was lost) or
// still held (it stopped before releasing). The next attempt, by a fresh sink with nothing in
// memory, settles it and the label reaches the printer exactly once.
TEST_F(CupsdTest, RetryAfterAgentRestartPrintsOnce) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("zebra_restart", printer.port()));
  const std::string released = "^XA^FDliberado^FS^XZ";
  const std::string held = "^XA^FDretido^FS^XZ";
  {
    cups::Connection conn = cups::connect({});
    ASSERT_NE(conn.http, nullptr) << conn.error;
    http_t* http = conn.http.get();
    ASSERT_TRUE(
        cups::release_job(http, "zebra_restart", held_job(http, "zebra_restart", "job-r", released))
            .ok());
    held_job(http, "zebra_restart", "job-h", held);
  }
  const auto retry = [](const std::string& job, const std::string& label) {
    return SpoolerSink("zebra_restart", {}, std::make_shared<SpoolerAttempts>(), job)
        .print(bytes(label), 1);
  };
  ASSERT_TRUE(retry("job-r", released).has_value());
  ASSERT_TRUE(retry("job-h", held).has_value());
  ASSERT_TRUE(retry("job-next", "^XA^FDdepois^FS^XZ").has_value());
  // The queue prints in order: a second copy of either would come before the last label.
  EXPECT_EQ(printer.wait_for_jobs(3),
            (std::vector<std::string>{released, held, "^XA^FDdepois^FS^XZ"}));
  // The held one is not left to be released by hand later.
  cups::Connection conn = cups::connect({});
  ASSERT_NE(conn.http, nullptr);
  auto jobs = cups::tagged_jobs(conn.http.get(), "zebra_restart", "job-h").jobs;
  std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].state, IPP_JSTATE_CANCELED);
  EXPECT_TRUE(cups::released(jobs[1].state)) << jobs[1].state;
}

// The spooler lists at most 500 jobs per Get-Jobs: with a longer history on the queue, the
// released job of an earlier attempt is still found and its label is not sent again.
TEST_F(CupsdTest, EarlierJobIsFoundBehindALongHistory) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("zebra_long", printer.port()));
  const std::string label = "^XA^FDdepois de muitos^FS^XZ";
  {
    cups::Connection conn = cups::connect({});
    ASSERT_NE(conn.http, nullptr) << conn.error;
    http_t* http = conn.http.get();
    for (int i = 0; i < cups::kJobsPerPage + 20; ++i) {
      ASSERT_TRUE(cups::create_job(http, "zebra_long", 0, "outro-" + std::to_string(i)).ok());
    }
    ASSERT_TRUE(
        cups::release_job(http, "zebra_long", held_job(http, "zebra_long", "job-late", label))
            .ok());
    const cups::TaggedJobs found = cups::tagged_jobs(http, "zebra_long", "job-late");
    ASSERT_TRUE(found.ok()) << found.text << found.error;
    ASSERT_EQ(found.jobs.size(), 1u);
  }
  const auto sink = [](const std::string& job) {
    return SpoolerSink("zebra_long", {}, std::make_shared<SpoolerAttempts>(), job);
  };
  ASSERT_TRUE(sink("job-late").print(bytes(label), 1).has_value());
  ASSERT_TRUE(sink("job-after").print(bytes("fim"), 1).has_value());
  EXPECT_EQ(printer.wait_for_jobs(2), (std::vector<std::string>{label, "fim"}));
}

// Our jobs on one queue, read a page at a time, with jobs of other queues and other users between
// them (the spooler's own index counts those too): each of ours comes once, none is skipped, also
// when jobs listed earlier are purged between two pages.
TEST_F(CupsdTest, JobPagesSkipNothingAndRepeatNothing) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("page_a", printer.port()));
  ok(cupsd_->add_raw_queue("page_b", printer.port()));
  cups::Connection conn = cups::connect({});
  ASSERT_NE(conn.http, nullptr) << conn.error;
  http_t* http = conn.http.get();
  const auto create = [&](const std::string& queue) {
    const cups::Answer created = cups::create_job(http, queue, 0, "tag-p");
    EXPECT_TRUE(created.ok()) << created.text;
    return cups::job_id_of(created);
  };
  std::vector<int> ours, others;
  for (int i = 0; i < 7; ++i) {
    ours.push_back(create("page_a"));
    others.push_back(create("page_b"));
    cupsSetUser("outro");
    others.push_back(create("page_a"));
    cupsSetUser(nullptr);
  }
  const auto ids = [](const cups::TaggedJobs& found) {
    std::vector<int> out;
    for (const auto& job : found.jobs) out.push_back(job.id);
    return out;
  };
  for (const int page_size : {1, 2, 3, cups::kJobsPerPage}) {
    const cups::TaggedJobs found = cups::tagged_jobs(http, "page_a", "tag-p", page_size);
    ASSERT_TRUE(found.ok()) << found.text << found.error;
    EXPECT_EQ(ids(found), ours) << page_size;
  }

  cups::JobCursor cursor;
  std::vector<cups::JobFacts> page;
  std::vector<int> paged;
  ASSERT_TRUE(cups::next_jobs_page(http, "page_a", cursor, page, 3).ok());
  for (const auto& job : page) paged.push_back(job.id);
  for (int id : others) ok(cupsd_->tool("cancel", {"-x", std::to_string(id)}));
  ok(cupsd_->tool("cancel", {"-x", std::to_string(ours[0])}));
  while (!cursor.done) {
    ASSERT_TRUE(cups::next_jobs_page(http, "page_a", cursor, page, 3).ok());
    for (const auto& job : page) paged.push_back(job.id);
  }
  EXPECT_EQ(paged, ours);
  for (int id : ours) (void)cups::cancel_job(http, "page_a", id);
}

// A job id that is no valid IPP name (too long for an IPP value, not UTF-8, a control character,
// a NUL that would cut it short and make it another job's id) still gets a spooler job of its
// own, and a retry finds it: each prints once.
TEST_F(CupsdTest, OddJobIdsPrintOnce) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("zebra_odd", printer.port()));
  const std::string ids[] = {std::string(300, 'j'), std::string(40000, 'k'),
                             "caixa\xff\xfe",       "linha\nnova",
                             "ok-\u00e7",           std::string("ok-\u00e7\0b", 6)};
  std::vector<std::string> expected;
  for (const std::string& id : ids) {
    const std::string label = "^XA^FD" + std::to_string(expected.size()) + "^FS^XZ";
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto printed = SpoolerSink("zebra_odd", {}, std::make_shared<SpoolerAttempts>(), id)
                         .print(bytes(label), 1);
      ASSERT_TRUE(printed.has_value()) << printed.error().message;
    }
    expected.push_back(label);
    EXPECT_EQ(cups::job_tag(cups::job_tag(id)), cups::job_tag(id));
  }
  EXPECT_EQ(cups::job_tag(ids[4]), ids[4]);  // a plain id is its own tag
  ASSERT_TRUE(SpoolerSink("zebra_odd", {}, std::make_shared<SpoolerAttempts>(), "fim")
                  .print(bytes("fim"), 1));
  expected.push_back("fim");
  EXPECT_EQ(printer.wait_for_jobs(expected.size()), expected);
}

// The spooler restarts while our job waits held with its whole document: the job is still there,
// still held by us, and it prints once; a job released before the restart is not sent again.
TEST_F(CupsdTest, HeldJobAcrossASpoolerRestart) {
  auto own = testing::PrivateCupsd::start();
  ASSERT_TRUE(own.has_value()) << own.error();
  testing::PrivateCupsd& cupsd = **own;
  // Later tests use the shared spooler again, also when this one fails half way.
  struct SharedAgain {
    ~SharedAgain() { cupsd_->use(); }
  } shared_again;
  testing::LoopbackPrinter printer;
  ok(cupsd.add_raw_queue("zebra_reboot", printer.port()));
  const std::string done = "^XA^FDantes^FS^XZ";
  const std::string waiting = "^XA^FDretido^FS^XZ";
  const std::string abandoned = "^XA^FDabandonado^FS^XZ";
  int held = 0;
  {
    cups::Connection conn = cups::connect({});
    ASSERT_NE(conn.http, nullptr) << conn.error;
    http_t* http = conn.http.get();
    ASSERT_TRUE(
        cups::release_job(http, "zebra_reboot", held_job(http, "zebra_reboot", "job-done", done))
            .ok());
    ASSERT_EQ(printer.wait_for_jobs(1), std::vector<std::string>{done});
    held = held_job(http, "zebra_reboot", "job-held", waiting);
    held_job(http, "zebra_reboot", "job-abandoned", abandoned);
  }
  ok(cupsd.restart());
  {
    cups::Connection conn = cups::connect({});
    ASSERT_NE(conn.http, nullptr) << conn.error;
    const cups::JobState state = cups::job_state(conn.http.get(), "zebra_reboot", held);
    EXPECT_EQ(state.state, IPP_JSTATE_HELD);
    EXPECT_TRUE(state.held_by_us);
    ASSERT_TRUE(cups::release_job(conn.http.get(), "zebra_reboot", held).ok());
    EXPECT_EQ(printer.wait_for_jobs(2), (std::vector<std::string>{done, waiting}));
  }
  const auto retry = [](const std::string& job, const std::string& label) {
    return SpoolerSink("zebra_reboot", {}, std::make_shared<SpoolerAttempts>(), job)
        .print(bytes(label), 1);
  };
  ASSERT_TRUE(retry("job-done", done).has_value());
  ASSERT_TRUE(retry("job-held", waiting).has_value());
  ASSERT_TRUE(retry("job-abandoned", abandoned).has_value());  // cancelled, then printed anew
  EXPECT_EQ(printer.wait_for_jobs(3), (std::vector<std::string>{done, waiting, abandoned}));
  cupsd.stop();
}

// At its first print the service cancels what earlier runs left held by our own Create-Job on
// any queue (a test page, a job whose last attempt failed); jobs of other users, other names or
// held by someone else are left alone, and so is everything when no sweep was asked for.
TEST_F(CupsdTest, FirstAttemptCancelsOurHeldLeftovers) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("sweep_a", printer.port()));
  ok(cupsd_->add_raw_queue("sweep_b", printer.port()));
  cups::Connection conn = cups::connect({});
  ASSERT_NE(conn.http, nullptr) << conn.error;
  http_t* http = conn.http.get();
  const int page = held_job(http, "sweep_a", "", "pagina");
  const int failed = held_job(http, "sweep_b", "job-failed", "falhou");
  cupsSetUser("outro");
  const int foreign = held_job(http, "sweep_a", "", "de outro");
  cupsSetUser(nullptr);
  // A held job under another name: not one of ours.
  ipp_t* other = cups::job_request(IPP_OP_CREATE_JOB, "sweep_a");
  ippAddString(other, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "relatorio");
  ippAddString(other, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
  const cups::Answer created = cups::request(http, other, cups::printer_resource("sweep_a"));
  ASSERT_TRUE(created.ok()) << created.text;
  const int named = cups::job_id_of(created);

  const auto state = [&](int id) {
    return cups::job_state(http, id == failed ? "sweep_b" : "sweep_a", id).state;
  };
  // Without a sweep asked for, an attempt leaves them.
  ASSERT_TRUE(SpoolerSink("sweep_a", {}, std::make_shared<SpoolerAttempts>(), "job-1")
                  .print(bytes("um"), 1));
  EXPECT_EQ(state(page), IPP_JSTATE_HELD);

  const auto attempts = std::make_shared<SpoolerAttempts>();
  attempts->sweep_leftovers_first();
  ovra::log::testing::CaptureLogs logs;
  ASSERT_TRUE(SpoolerSink("sweep_a", {}, attempts, "job-2").print(bytes("dois"), 1));
  for (const int id : {page, failed}) EXPECT_EQ(state(id), IPP_JSTATE_CANCELED) << id;
  for (const int id : {foreign, named}) EXPECT_EQ(state(id), IPP_JSTATE_HELD) << id;
  const auto* swept = logs.find(ovra::log::Level::info,
                                "trabalhos retidos de execuções anteriores cancelados no spooler");
  ASSERT_NE(swept, nullptr);
  // Two here, with what earlier tests on this spooler left held.
  EXPECT_GE(std::stoi(swept->field("count").value_or("0")), 2);
  // Once is enough: a job held now is an attempt's own.
  const int later = held_job(http, "sweep_a", "", "depois");
  attempts->sweep_leftovers_first();
  ASSERT_TRUE(SpoolerSink("sweep_a", {}, attempts, "job-3").print(bytes("tres"), 1));
  EXPECT_EQ(state(later), IPP_JSTATE_HELD);
  EXPECT_EQ(printer.wait_for_jobs(3), (std::vector<std::string>{"um", "dois", "tres"}));
  for (const int id : {foreign, named, later}) (void)cups::cancel_job(http, "sweep_a", id);
}

// The sweep at start-up leaves what a retry settles: a job whose Release-Job was recorded may
// have been released before the agent stopped, and a pending job's own retry settles its
// spooler jobs. Cancelled by the sweep, with no history kept, either would later read as printed
// and its label would be lost.
TEST_F(CupsdTest, SweepLeavesWhatARetrySettles) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("sweep_c", printer.port()));
  cups::Connection conn = cups::connect({});
  ASSERT_NE(conn.http, nullptr) << conn.error;
  http_t* http = conn.http.get();
  const auto state = [&](int id) { return cups::job_state(http, "sweep_c", id).state; };
  const int recorded = held_job(http, "sweep_c", "job-recorded", "registrado");
  const int finished = held_job(http, "sweep_c", "job-finished", "terminado");

  // A release recorded, the agent stopped before Release-Job went out.
  testing::TempDir journal;
  auto attempts = std::make_shared<SpoolerAttempts>(journal.path());
  ASSERT_TRUE(attempts->record_release("sweep_c", "job-recorded", recorded));
  attempts = std::make_shared<SpoolerAttempts>(journal.path());
  attempts->sweep_leftovers_first();
  ASSERT_TRUE(SpoolerSink("sweep_c", {}, attempts, "job-x").print(bytes("x"), 1));
  EXPECT_EQ(state(recorded), IPP_JSTATE_HELD);
  EXPECT_EQ(state(finished), IPP_JSTATE_CANCELED);
  // Its retry finds it never released: cancelled, and the label prints once.
  ASSERT_TRUE(SpoolerSink("sweep_c", {}, attempts, "job-recorded").print(bytes("registrado"), 1));
  EXPECT_EQ(state(recorded), IPP_JSTATE_CANCELED);

  // A job still waiting in the agent's queue, its spooler job held by an attempt that stopped.
  const int pending = held_job(http, "sweep_c", "job-pending", "pendente");
  const int gone = held_job(http, "sweep_c", "job-gone", "sumiu");
  attempts = std::make_shared<SpoolerAttempts>(journal.path());
  attempts->keep_releases_of({{"sweep_c", "job-pending"}});
  attempts->sweep_leftovers_first();
  ASSERT_TRUE(SpoolerSink("sweep_c", {}, attempts, "job-y").print(bytes("y"), 1));
  EXPECT_EQ(state(pending), IPP_JSTATE_HELD);
  EXPECT_EQ(state(gone), IPP_JSTATE_CANCELED);
  ASSERT_TRUE(SpoolerSink("sweep_c", {}, attempts, "job-pending").print(bytes("pendente"), 1));
  EXPECT_EQ(state(pending), IPP_JSTATE_CANCELED);
  EXPECT_EQ(printer.wait_for_jobs(4),
            (std::vector<std::string>{"x", "registrado", "y", "pendente"}));
}

// A temporary file in the releases folder is a record being written or one a killed program
// left half written: the jobs it names are no reason to leave a held leftover standing.
TEST_F(CupsdTest, SweepIgnoresTemporaryReleaseRecords) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("sweep_t", printer.port()));
  cups::Connection conn = cups::connect({});
  ASSERT_NE(conn.http, nullptr) << conn.error;
  http_t* http = conn.http.get();
  const int left = held_job(http, "sweep_t", "job-left", "sobra");
  testing::TempDir journal;
  const std::string id = std::to_string(left);
  std::ofstream(journal.path() / ("." + cups::sha256_hex("a") + ".release.1f.tmp"))
      << id << "\nsweep_t";
  std::ofstream(journal.path() / (cups::sha256_hex("b") + ".pdf-release.tmp")) << id << "\n";
  const auto attempts = std::make_shared<SpoolerAttempts>(journal.path());
  attempts->sweep_leftovers_first();
  ASSERT_TRUE(SpoolerSink("sweep_t", {}, attempts, "job-t").print(bytes("t"), 1));
  EXPECT_EQ(cups::job_state(http, "sweep_t", left).state, IPP_JSTATE_CANCELED);
  EXPECT_EQ(printer.wait_for_jobs(1), (std::vector<std::string>{"t"}));
}

// The spooler itself holds a job of ours after it started (here by hand, as an operator or a
// stopped printer would): it went on its way and may have printed in part. The retry counts it
// as handed to the spooler with a warning, sends nothing, and leaves the job to whoever held it:
// a failure reported now and a reprint from the cloud could print it twice.
TEST_F(CupsdTest, JobHeldAfterItStartedCountsAsHandedOverAndIsNotSentAgain) {
  testing::LoopbackPrinter stuck(false);
  ok(cupsd_->add_raw_queue("zebra_stuck", stuck.port()));
  const std::string big(8 << 20, 'z');  // more than the sockets hold: the backend stays busy
  cups::Connection conn = cups::connect({});
  ASSERT_NE(conn.http, nullptr) << conn.error;
  http_t* http = conn.http.get();
  const int id = held_job(http, "zebra_stuck", "job-stuck", big);
  ASSERT_TRUE(cups::release_job(http, "zebra_stuck", id).ok());
  ASSERT_TRUE(stuck.wait_for_connections(1, 20s));  // the job is being sent
  ok(cupsd_->tool("lp", {"-i", std::to_string(id), "-H", "indefinite"}));
  const cups::JobState held = cups::job_state(http, "zebra_stuck", id);
  ASSERT_EQ(held.state, IPP_JSTATE_HELD);
  EXPECT_FALSE(held.held_by_us);

  ovra::log::testing::CaptureLogs logs;
  auto retried = SpoolerSink("zebra_stuck", {}, std::make_shared<SpoolerAttempts>(), "job-stuck")
                     .print(bytes(big), 1);
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  const auto* warned =
      logs.find(ovra::log::Level::warn,
                "trabalho anterior do spooler parado após liberado; tido por entregue");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->field("spooler_job"), std::to_string(id));
  EXPECT_EQ(warned->field("state"),
            "trabalho " + std::to_string(id) + " de zebra_stuck não terminou no spooler (retido)");
  const cups::TaggedJobs jobs = cups::tagged_jobs(http, "zebra_stuck", "job-stuck");
  ASSERT_EQ(jobs.jobs.size(), 1u);  // no second job
  EXPECT_EQ(jobs.jobs[0].state, IPP_JSTATE_HELD);
  (void)cups::cancel_job(http, "zebra_stuck", id);
}

// Released while its queue was stopped and then held by hand, the job never started: the retry
// cancels it, finds it still never started once cancelled, and sends the label again, once.
TEST_F(CupsdTest, JobHeldBeforeItStartedIsCancelledAndSentOnce) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("zebra_paused", printer.port()));
  ok(cupsd_->tool("cupsdisable", {"zebra_paused"}));
  const std::string label = "^XA^FDsem pressa^FS^XZ";
  cups::Connection conn = cups::connect({});
  ASSERT_NE(conn.http, nullptr) << conn.error;
  http_t* http = conn.http.get();
  const int id = held_job(http, "zebra_paused", "job-paused", label);
  ASSERT_TRUE(cups::release_job(http, "zebra_paused", id).ok());
  ok(cupsd_->tool("lp", {"-i", std::to_string(id), "-H", "indefinite"}));
  const cups::JobState held = cups::job_state(http, "zebra_paused", id);
  ASSERT_EQ(held.state, IPP_JSTATE_HELD);
  EXPECT_TRUE(held.never_started);
  ok(cupsd_->tool("cupsenable", {"zebra_paused"}));

  ovra::log::testing::CaptureLogs logs;
  auto retried = SpoolerSink("zebra_paused", {}, std::make_shared<SpoolerAttempts>(), "job-paused")
                     .print(bytes(label), 1);
  ASSERT_TRUE(retried.has_value()) << retried.error().message;
  EXPECT_EQ(printer.wait_for_jobs(1), std::vector<std::string>{label});
  EXPECT_EQ(logs.count(ovra::log::Level::warn), 0u);
  auto jobs = cups::tagged_jobs(http, "zebra_paused", "job-paused").jobs;
  std::sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].state, IPP_JSTATE_CANCELED);
  EXPECT_TRUE(cups::released(jobs[1].state)) << jobs[1].state;
}

// Two attempts of one job at the same time (the agent's sinks share one SpoolerAttempts): the
// later one finds the earlier one's spooler job and sends nothing.
TEST_F(CupsdTest, ConcurrentAttemptsOfOneJobPrintOnce) {
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("zebra_twice", printer.port()));
  const auto attempts = std::make_shared<SpoolerAttempts>();
  const std::string label = "^XA^FDuma vez^FS^XZ";
  std::expected<void, domain::PrintError> results[2];
  {
    std::jthread first([&] {
      results[0] = SpoolerSink("zebra_twice", {}, attempts, "job-1").print(bytes(label), 1);
    });
    std::jthread second([&] {
      results[1] = SpoolerSink("zebra_twice", {}, attempts, "job-1").print(bytes(label), 1);
    });
  }
  EXPECT_TRUE(results[0].has_value());
  EXPECT_TRUE(results[1].has_value());
  ASSERT_TRUE(SpoolerSink("zebra_twice", {}, attempts, "job-2").print(bytes("fim"), 1));
  EXPECT_EQ(printer.wait_for_jobs(2), (std::vector<std::string>{label, "fim"}));
}

TEST_F(CupsdTest, SpoolerFailures) {
  auto empty = SpoolerSink("zebra_raw", {}, std::make_shared<SpoolerAttempts>()).print({}, 1);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), (domain::PrintError{ErrorCode::BadContent, "conteúdo vazio"}));
  auto missing = SpoolerSink("no_such_queue", {}, std::make_shared<SpoolerAttempts>())
                     .print(bytes("^XA^XZ"), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::PrinterOffline);
  EXPECT_EQ(missing.error().message,
            "cupsCreateJob(no_such_queue): The printer or class does not exist.");
  // The spooler's own text says why a queue refuses the job.
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("zebra_closed", printer.port()));
  ok(cupsd_->tool("cupsreject", {"zebra_closed"}));
  auto rejecting = SpoolerSink("zebra_closed", {}, std::make_shared<SpoolerAttempts>())
                       .print(bytes("^XA^XZ"), 1);
  ASSERT_FALSE(rejecting.has_value());
  EXPECT_EQ(rejecting.error().code, ErrorCode::PrinterOffline);
  EXPECT_EQ(rejecting.error().message,
            "cupsCreateJob(zebra_closed): Destination \"zebra_closed\" is not accepting jobs.");
}

TEST_F(CupsdTest, PdfGoesThroughTheOutsideProgram) {
  const char* bin = std::getenv("OVRA_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "OVRA_TEST_BIN_DIR is set by ctest";
  ASSERT_TRUE(fs::is_regular_file(fs::path(bin) / "ovra-pdf-print"));
  testing::LoopbackPrinter printer;
  ok(cupsd_->add_raw_queue("laser", printer.port()));
  testing::TempDir temp;
  PdfProgramSettings settings;
  settings.attempts = std::make_shared<SpoolerAttempts>();
  settings.search_dir = fs::path(bin);
  settings.temp_dir = temp.path();
  SumatraSink sink("laser", std::nullopt, settings);
  const std::string pdf = test_page_pdf("laser", "Estação", "2026-01-02T03:04:05Z");
  auto printed = sink.print(bytes(pdf), 2);
  ASSERT_TRUE(printed.has_value()) << printed.error().message;
  const auto jobs = printer.wait_for_jobs(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], pdf + pdf);  // the raw queue repeats the document per copy
  EXPECT_TRUE(fs::is_empty(temp.path()));

  // With the agent's job id the spooler job is tagged, and a retry of a job already released
  // sends nothing: a second copy would come before the next job's document.
  SumatraSink tagged("laser", std::nullopt, settings, "pdf-job");
  ASSERT_TRUE(tagged.print(bytes(pdf), 1).has_value());
  ASSERT_TRUE(tagged.print(bytes(pdf), 1).has_value());
  const std::string next = test_page_pdf("laser", "Outra", "2026-01-02T03:04:05Z");
  ASSERT_TRUE(SumatraSink("laser", std::nullopt, settings, "pdf-next").print(bytes(next), 1));
  EXPECT_EQ(printer.wait_for_jobs(3), (std::vector<std::string>{pdf + pdf, pdf, next}));
  {
    cups::Connection conn = cups::connect({});
    ASSERT_NE(conn.http, nullptr);
    EXPECT_EQ(cups::tagged_jobs(conn.http.get(), "laser", "pdf-job").jobs.size(), 1u);
  }

  // A queue that does not exist or refuses jobs is spooler trouble, retried like a label's.
  ok(cupsd_->add_raw_queue("laser_closed", printer.port()));
  ok(cupsd_->tool("cupsreject", {"laser_closed"}));
  for (const char* queue : {"no_such_queue", "laser_closed"}) {
    auto refused = SumatraSink(queue, std::nullopt, settings).print(bytes(pdf), 1);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              (domain::PrintError{
                  ErrorCode::SpoolerError,
                  "ovra-pdf-print não conseguiu entregar o PDF ao spooler (exit code: 3)"}));
    EXPECT_TRUE(fs::is_empty(temp.path()));
  }
}

TEST_F(CupsdTest, ListingFollowsTheQueues) {
  ok(cupsd_->lpadmin({"-p", "Zebra_ZT410", "-E", "-v", "socket://user:secret@127.0.0.1:9"}));
  ok(cupsd_->lpadmin({"-p", "argox", "-E", "-v", "usb://Argox/OS-214?serial=1"}));
  ok(cupsd_->lpadmin({"-p", "office", "-E", "-v", "ipp://127.0.0.1:1/printers/x"}));
  ok(cupsd_->tool("lpadmin", {"-d", "office"}));
  ok(cupsd_->tool("cupsdisable", {"argox"}));
  ok(cupsd_->tool("cupsreject", {"Zebra_ZT410"}));

  auto listed = enum_printers_level2();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const PrinterInfo* zebra = find(*listed, "Zebra_ZT410");
  ASSERT_NE(zebra, nullptr);
  EXPECT_EQ(zebra->address, "socket://127.0.0.1:9");
  EXPECT_EQ(zebra->connection, PrinterConnection::Spooler);
  EXPECT_EQ(zebra->kind, PrinterKind::Zpl);
  EXPECT_EQ(zebra->state, PrinterState::Offline);  // rejecting jobs
  EXPECT_FALSE(zebra->is_default);
  const PrinterInfo* argox = find(*listed, "argox");
  ASSERT_NE(argox, nullptr);
  EXPECT_EQ(argox->connection, PrinterConnection::Usb);
  EXPECT_EQ(argox->state, PrinterState::Idle);  // disabled = paused
  const PrinterInfo* office = find(*listed, "office");
  ASSERT_NE(office, nullptr);
  EXPECT_TRUE(office->is_default);
  EXPECT_EQ(office->kind, PrinterKind::Pdf);

  domain::Config config;
  config.printers.network = {{"office", "192.0.2.7", 9100, "zpl"},
                             {"Balcao", "192.0.2.8", 6101, "PDF"}};
  const auto merged = SpoolerPrinters(config).list();
  const PrinterInfo* replaced = find(merged, "office");
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(*replaced, (PrinterInfo{"office", PrinterKind::Zpl, PrinterConnection::Network,
                                    "192.0.2.7:9100", std::nullopt, PrinterState::Idle, false}));
  EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(), [](const auto& a, const auto& b) {
    return a.system_name < b.system_name;
  }));

  ok(cupsd_->lpadmin({"-x", "argox"}));
  auto after = enum_printers_level2();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(find(*after, "argox"), nullptr);
  EXPECT_NE(find(*after, "office"), nullptr);
}

TEST_F(CupsdTest, SpoolerThatIsNotRunning) {
  auto other = testing::PrivateCupsd::start();
  ASSERT_TRUE(other.has_value()) << other.error();
  (*other)->use();
  ASSERT_TRUE((*other)->add_raw_queue("gone", 9).has_value());
  (*other)->stop();

  auto listed = enum_printers_level2(500ms);
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().starts_with("CUPS-Get-Printers: ")) << listed.error();
  domain::Config config;
  config.printers.network = {{"net", "127.0.0.1", 9100, "zpl"}};
  ovra::log::testing::CaptureLogs logs;
  const auto only_configured = SpoolerPrinters(config, 500ms).list();
  ASSERT_EQ(only_configured.size(), 1u);
  EXPECT_EQ(only_configured[0].system_name, "net");
  EXPECT_EQ(logs.count(ovra::log::Level::warn), 1u);
  const auto* warned =
      logs.find(ovra::log::Level::warn, "falha ao enumerar impressoras do spooler");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->target, "ovra_infrastructure::printer::discovery");
  const auto error = warned->field("error");
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("CUPS-Get-Printers: ")) << *error;

  auto offline =
      SpoolerSink("gone", {}, std::make_shared<SpoolerAttempts>()).print(bytes("^XA^XZ"), 1);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().code, ErrorCode::PrinterOffline) << offline.error().message;
  cupsd_->use();
}

}  // namespace
}  // namespace ovra::infrastructure::printer
