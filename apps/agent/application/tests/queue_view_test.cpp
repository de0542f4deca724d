// The queue view and the cleanup of delivered reports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "agent_harness.hpp"
#include "ovra/application/use_cases/receive_job.hpp"
#include "ovra/runtime/task.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "ovra/runtime/testing/io_with_pool.hpp"

namespace ovra::application::testing {
namespace {

TEST(QueueView, StateAndLastErrorOfEachEntry) {
  runtime::testing::IoWithPool lanes;
  asio::io_context& io = lanes.io;
  asio::thread_pool& pool = lanes.pool;
  auto queue = std::make_shared<FakeQueueStore>();
  auto tracker = std::make_shared<JobTracker>();
  const QueueSnapshot snapshot(std::make_shared<QueueDisk>(queue, pool.get_executor()), tracker);
  const domain::PrintError slow{domain::ErrorCode::Timeout, "lento"};
  const domain::Outcome failed = domain::OutcomeFailed{slow, true};
  struct Row {
    domain::QueuedJob entry;
    QueueEntryState state;
    std::optional<std::string> last_error;
  };
  auto untitled = make_job("e-untitled");
  untitled.title.reset();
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
  ASSERT_TRUE(tracker->begin_job("a-printing"));
  const auto view = run_to_end(io, snapshot.queue_view());
  ASSERT_EQ(view.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& entry = rows[i].entry;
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
  const auto printing = run_to_end(io, snapshot.queue_view());
  EXPECT_EQ(printing[1].state, QueueEntryState::Printing);
  EXPECT_EQ(printing[1].last_error, "timeout: lento");
  queue->fail_list = true;
  EXPECT_TRUE(run_to_end(io, snapshot.queue_view()).empty());
  EXPECT_EQ(queue_entry_state_wire(QueueEntryState::Undelivered), "undelivered");
}

TEST(ReportCleanup, DeliveredFinalReportsRemoveTheirEntryAndAFailureWarns) {
  log::testing::CaptureLogs logs;
  runtime::testing::IoWithPool lanes;
  asio::io_context& io = lanes.io;
  asio::thread_pool& pool = lanes.pool;
  auto store = std::make_shared<FakeQueueStore>();
  auto& queue = *store;
  auto in_flight = std::make_shared<InFlightPrints>();
  in_flight->mark_printed("printed-unsaved");
  ReportCleanup cleanup(
      std::make_shared<QueueDisk>(store, pool.get_executor()),
      std::make_shared<HistoryDisk>(std::make_shared<FakeHistoryStore>(), pool.get_executor()),
      in_flight);
  const domain::PrintError bad{domain::ErrorCode::BadContent, "x"};
  const domain::Outcome failed = domain::OutcomeFailed{bad, false};
  struct Case {
    domain::JobReport report;
    std::optional<domain::Outcome> stored;  // what the entry holds when the proof comes
    bool removes;
  };
  // A failed job offered again is stored anew under its id: the old report's proof must not
  // take the new entry with it.
  const std::vector<Case> cases{
      {report::Ack{"ack"}, domain::OutcomeDone{}, false},
      {report::Done{"done"}, domain::OutcomeDone{}, true},
      {report::Failed{"failed", bad, false}, failed, true},
      {report::Canceled{"canceled"}, std::nullopt, true},
      {report::Failed{"retaken", bad, false}, std::nullopt, false},
      {report::Failed{"failed-again", bad, false},
       domain::OutcomeFailed{{domain::ErrorCode::Timeout, "y"}, true}, false},
      {report::Done{"done-but-failed"}, failed, false},
      // Printed, but the save of its outcome failed: its entry still says pending.
      {report::Done{"printed-unsaved"}, std::nullopt, true},
      {report::Done{"pending"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto& id = domain::job_report_id(c.report);
    if (c.stored) {
      queue.put(stored_entry(make_job(id), 1, "2024-01-01T00:00:00Z", *c.stored));
    } else {
      queue.put(stored_entry(make_job(id), 0, "2024-01-01T00:00:00Z"));
    }
    run_to_end(io, cleanup.remove_reported_job(c.report));
    EXPECT_EQ(queue.contains(id), !c.removes) << id;
  }
  run_to_end(io, cleanup.remove_reported_job(report::Done{"missing"}));
  EXPECT_EQ(logs.count(log::Level::warn), 0u) << "a missing entry counts as removed";

  queue.fail_remove = true;
  run_to_end(io, cleanup.remove_reported_job(report::Done{"ack"}));
  EXPECT_TRUE(queue.contains("ack"));
  const auto* warned = logs.find(log::Level::warn, "falha ao remover da fila");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->target, "ovra_application::use_cases::report_result");
  EXPECT_EQ(warned->field("job"), "ack");
  EXPECT_EQ(warned->field("error"), "falha simulada");
}

// The queue's calls as a store sees them: its inserts wait at a gate, and a listing notes whether
// it met one under way.
class GatedInserts final : public QueueStore {
 public:
  explicit GatedInserts(std::shared_ptr<FakeQueueStore> inner) : inner_(std::move(inner)) {}

  std::expected<std::optional<domain::QueuedJob>, domain::IoError> insert(
      const domain::Job& job, std::string received_at) override {
    inside_ = true;
    if (!announced_.exchange(true)) entered.set_value();
    gate.wait();
    auto inserted = inner_->insert(job, std::move(received_at));
    inside_ = false;
    return inserted;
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
    if (inside_) listed_during_insert = true;
    return inner_->list();
  }

  std::promise<void> entered;
  std::shared_future<void> gate;
  std::atomic<bool> listed_during_insert{false};

 private:
  std::shared_ptr<FakeQueueStore> inner_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> announced_{false};
};

// Opens a gate when it goes, so a test that fails early leaves no pool thread waiting.
struct Gate {
  std::promise<void> opener;
  std::shared_future<void> gate = opener.get_future().share();
  bool open = false;
  void release() {
    if (!std::exchange(open, true)) opener.set_value();
  }
  ~Gate() { release(); }
};

template <typename T>
T finish(asio::io_context& io, std::future<T>& pending) {
  for (int turns = 0;
       pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready && turns < 200;
       ++turns) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(100));
  }
  if (pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "still parked after 20 s";
    throw std::runtime_error("parked");
  }
  return pending.get();
}

// Delivers `together` at once, as one pong's reports, then "late" once their flush is under way,
// and lets the flush end.
asio::awaitable<void> deliver_during_a_flush(ReportCleanup* cleanup,
                                             std::vector<std::string> together,
                                             runtime::CancelToken flushing, Gate* held) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::TaskHandle> removals;
  for (const auto& id : together) {
    removals.push_back(runtime::spawn(ex, cleanup->remove_reported_job(report::Done{id}), "d"));
  }
  co_await flushing.cancelled();
  auto late = cleanup->remove_reported_job(report::Done{"late"});
  co_await std::move(late);
  held->release();
  for (const auto& removal : removals) {
    auto joining = removal.join();
    co_await std::move(joining);
  }
}

// A done report's entry is what keeps its job from printing again until the printed record is on
// disk: it goes only after a flush of the record that began after the report was delivered. The
// reports one pong proves share one flush; one delivered while a flush runs waits for the next.
// Failed and canceled reports need none. A failing flush keeps the entry, with a warning. The
// delivery does not wait for the flush.
TEST(ReportCleanup, ADoneReportsEntryGoesOnlyOnceThePrintedRecordIsOnDisk) {
  log::testing::CaptureLogs logs;
  runtime::testing::IoWithPool lanes(2);
  asio::io_context& io = lanes.io;
  auto queue = std::make_shared<FakeQueueStore>();
  auto history = std::make_shared<FakeHistoryStore>();
  ReportCleanup cleanup(std::make_shared<QueueDisk>(queue, lanes.pool.get_executor()),
                        std::make_shared<HistoryDisk>(history, lanes.pool.get_executor()),
                        std::make_shared<InFlightPrints>());
  std::mutex mutex;
  std::map<std::string, std::size_t, std::less<>> syncs_at_removal;
  queue->on_remove = [&](std::string_view id) {
    const std::size_t syncs = history->sync_count();
    std::lock_guard lock(mutex);
    syncs_at_removal.emplace(std::string(id), syncs);
  };
  const auto put = [&](const std::string& id, domain::Outcome outcome) {
    queue->put(stored_entry(make_job(id), 1, "2024-01-01T00:00:00Z", std::move(outcome)));
  };
  const domain::PrintError bad{domain::ErrorCode::BadContent, "x"};

  // A flush held on the lane while five reports proven together and one more come.
  Gate held;
  runtime::CancelToken flushing;
  std::atomic<bool> first{true};
  history->on_sync = [&] {
    if (!first.exchange(false)) return;
    flushing.cancel();
    held.gate.wait();
  };
  const std::vector<std::string> together{"d1", "d2", "d3", "d4", "d5"};
  for (const auto& id : together) put(id, domain::OutcomeDone{});
  put("late", domain::OutcomeDone{});
  run_to_end(io, deliver_during_a_flush(&cleanup, together, flushing, &held));
  EXPECT_EQ(history->sync_count(), 2u);
  for (const auto& id : together) EXPECT_EQ(syncs_at_removal[id], 1u) << id;
  EXPECT_EQ(syncs_at_removal["late"], 2u) << "the late report rode on a flush begun before it";

  put("failed", domain::OutcomeFailed{bad, false});
  run_to_end(io, cleanup.remove_reported_job(report::Failed{"failed", bad, false}));
  run_to_end(io, cleanup.remove_reported_job(report::Canceled{"never-stored"}));
  EXPECT_EQ(history->sync_count(), 2u);
  EXPECT_FALSE(queue->contains("failed"));

  history->fail_sync = true;
  put("kept", domain::OutcomeDone{});
  run_to_end(io, cleanup.remove_reported_job(report::Done{"kept"}));
  EXPECT_TRUE(queue->contains("kept"));
  const auto* warned = logs.find(
      log::Level::warn, "falha ao gravar o registro de impressos; trabalho mantido na fila");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->field("job"), "kept");
  EXPECT_EQ(warned->field("error"), "falha de E/S simulada");
}

TEST(QueueLanes, AReceivedJobIsStoredWhileAnOutcomeIsBeingSaved) {
  runtime::testing::IoWithPool lanes(2);
  Gate save_gate;
  std::promise<void> save_entered;
  auto store = std::make_shared<FakeQueueStore>();
  store->on_save = [&](const domain::QueuedJob&) {
    save_entered.set_value();
    save_gate.gate.wait();
  };
  QueueDisk queue(store, lanes.pool.get_executor());
  const auto finished =
      stored_entry(make_job("printed"), 1, "2024-01-01T00:00:00Z", domain::OutcomeDone{});
  auto saving =
      asio::co_spawn(lanes.io, queue.run([finished](QueueStore& s) { return s.save(finished); }),
                     asio::use_future);
  lanes.io.poll();
  save_entered.get_future().wait();

  // A slow disk flush of the worker's must not hold up the acknowledgement of a new job.
  auto inserting = asio::co_spawn(
      lanes.io, queue.insert_all({NewEntry{make_job("new"), "2024-01-01T00:00:01Z"}}),
      asio::use_future);
  const auto inserted = finish(lanes.io, inserting).results.at(0);
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE(inserted->has_value());
  save_gate.release();
  EXPECT_TRUE(finish(lanes.io, saving).has_value());
  EXPECT_TRUE(store->entry("printed")->outcome.has_value());
}

TEST(QueueLanes, TheReplayListsAnInsertThatWasUnderWay) {
  runtime::testing::IoWithPool lanes(2);
  Gate insert_gate;
  auto inner = std::make_shared<FakeQueueStore>();
  auto store = std::make_shared<GatedInserts>(inner);
  store->gate = insert_gate.gate;
  QueueDisk queue(store, lanes.pool.get_executor());
  auto inserting = asio::co_spawn(
      lanes.io, queue.insert_all({NewEntry{make_job("late"), "2024-01-01T00:00:00Z"}}),
      asio::use_future);
  lanes.io.poll();
  store->entered.get_future().wait();

  auto listing = asio::co_spawn(
      lanes.io, queue.run_after_inserts([](QueueStore& s) { return s.list(); }), asio::use_future);
  lanes.io.poll();
  // Whatever the listing put on the queue's lane so far has run.
  queue.run_and_wait([](QueueStore&) { return true; });
  insert_gate.release();

  const auto listed = finish(lanes.io, listing);
  EXPECT_TRUE(finish(lanes.io, inserting).results.at(0).has_value());
  EXPECT_FALSE(store->listed_during_insert);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().job.id, "late");
}

// A failed job offered again at a pass's end: its insert meets the held entry, and the follow-up
// that makes it new again runs on the queue's lane. The next pass's listing, waiting for the
// insert, must come after that follow-up too, or it reports the old failure and hands nothing to
// the worker while the new entry sits unprinted.
TEST(QueueLanes, TheReplayListsAFailedJobOfferedAgainAsNew) {
  runtime::testing::IoWithPool lanes(2);
  Gate insert_gate;
  auto inner = std::make_shared<FakeQueueStore>();
  const domain::PrintError offline{domain::ErrorCode::PrinterOffline, "fora"};
  inner->put(stored_entry(make_job("f1"), 3, "2024-01-01T00:00:00Z",
                          domain::OutcomeFailed{offline, false}));
  auto store = std::make_shared<GatedInserts>(inner);
  store->gate = insert_gate.gate;
  auto queue = std::make_shared<QueueDisk>(store, lanes.pool.get_executor());
  auto history = std::make_shared<HistoryDisk>(std::make_shared<FakeHistoryStore>(),
                                               lanes.pool.get_executor());
  auto clock = std::make_shared<FakeClock>();
  auto control = std::make_shared<Control>(
      std::make_shared<PauseDisk>(std::make_shared<FakePauseStore>(), lanes.pool.get_executor()),
      clock);
  auto [jobs_tx, jobs_rx] = runtime::unbounded_channel<domain::Job>();
  auto reception = std::make_shared<ReceiveJob>(queue, history, control, clock, jobs_tx);

  auto receiving =
      asio::co_spawn(lanes.io, reception->receive_jobs({make_job("f1")}), asio::use_future);
  auto entered = store->entered.get_future();
  while (entered.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    lanes.io.restart();
    lanes.io.run_one_for(std::chrono::milliseconds(10));
  }
  auto listing = asio::co_spawn(
      lanes.io, queue->run_after_inserts([](QueueStore& s) { return s.list(); }), asio::use_future);
  lanes.io.poll();
  insert_gate.release();

  const auto listed = finish(lanes.io, listing);
  finish(lanes.io, receiving);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().outcome.has_value()) << "the listing came before the follow-up";
  EXPECT_EQ(listed->front().attempts, 0u);
}

// Copies of one id in a batch: the acknowledgement names the job by its id, so no copy may
// acknowledge a job whose folder flush failed, and the job reaches the worker once, also when it
// could not be stored. Only a job surely on disk is acknowledged: not one that could not be
// stored, nor one found held while the folder's flush failed.
TEST(QueueLanes, CopiesOfAJobInOneBatchShareItsAcknowledgementAndReachTheWorkerOnce) {
  struct Case {
    const char* name;
    bool fail_insert;
    bool fail_flush;
    std::vector<bool> acknowledge;  // n1, held, n1, n2
  };
  const Case cases[] = {
      {"stored", false, false, {true, true, true, true}},
      {"flush fails", false, true, {false, false, false, false}},
      {"insert fails", true, false, {false, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::testing::IoWithPool lanes(2);
    auto store = std::make_shared<FakeQueueStore>();
    store->put(stored_entry(make_job("held"), 0, "2024-01-01T00:00:00Z"));
    store->fail_insert = c.fail_insert;
    store->fail_flush = c.fail_flush;
    auto queue = std::make_shared<QueueDisk>(store, lanes.pool.get_executor());
    auto history = std::make_shared<HistoryDisk>(std::make_shared<FakeHistoryStore>(),
                                                 lanes.pool.get_executor());
    auto clock = std::make_shared<FakeClock>();
    auto control = std::make_shared<Control>(
        std::make_shared<PauseDisk>(std::make_shared<FakePauseStore>(), lanes.pool.get_executor()),
        clock);
    auto [jobs_tx, jobs_rx] = runtime::unbounded_channel<domain::Job>();
    auto reception = std::make_shared<ReceiveJob>(queue, history, control, clock, jobs_tx);

    auto receiving = asio::co_spawn(
        lanes.io,
        reception->receive_jobs({make_job("n1"), make_job("held"), make_job("n1"), make_job("n2")}),
        asio::use_future);
    EXPECT_EQ(finish(lanes.io, receiving), c.acknowledge);
    std::vector<std::string> handed;
    for (auto job = jobs_rx.try_recv(); job; job = jobs_rx.try_recv()) handed.push_back(job->id);
    EXPECT_EQ(handed, (std::vector<std::string>{"n1", "n2"}));
  }
}

}  // namespace
}  // namespace ovra::application::testing
