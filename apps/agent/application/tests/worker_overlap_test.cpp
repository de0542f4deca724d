// The worker takes the next job while the last one's outcome is written, and leaves the history
// line and report to a task of its own: nothing of the next job may reach a printer before that
// write is done, a cancel of the job taken ahead must find it pending as before, and the history
// lines keep the jobs' order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::application::testing {
namespace {

using namespace std::chrono_literals;

// Holds the pool thread that reaches it until the test opens it; `reached` is cancelled then.
class Gate {
 public:
  void wait() {
    reached.cancel();
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  runtime::CancelToken reached;

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

asio::awaitable<void> cancel_into(std::shared_ptr<CancelJob> cancellation, std::string job_id,
                                  std::shared_ptr<std::optional<CancelOutcome>> outcome) {
  *outcome = co_await cancellation->cancel_job(std::move(job_id), domain::HistoryOutcome::Canceled);
}

class WorkerOverlap : public AgentHarness {
 protected:
  WorkerOverlap() {
    // The final save of "a" waits at the gate; "b"'s download is seen when it starts.
    queue->on_save = [this](const domain::QueuedJob& entry) {
      if (entry.job.id != "a" || !entry.outcome) return;
      save_a.wait();
      printed_when_a_saved = outputs->calls().size();
    };
    api->on_download = [this](const std::string& url) {
      if (url == make_job("b").content_url) b_downloading.cancel();
    };
  }
  ~WorkerOverlap() override { save_a.open(); }

  // A stored job handed to the worker, as the reception does.
  void send(AgentPass& pass, const char* id) {
    queue->put(stored_entry(make_job(id), 0, "2024-01-01T00:00:00Z"));
    (void)pass.jobs().try_send(make_job(id));
  }

  // Once "b" was taken ahead: every step ready on the io thread has run, and so has whatever
  // that put on the pool's free thread (the other one waits at the gate).
  asio::awaitable<void> settle() {
    co_await pass_time(0ms);
    co_await runtime::run_blocking([] {});
  }

  Gate save_a;
  std::optional<std::size_t> printed_when_a_saved;
  runtime::CancelToken b_downloading;
};

TEST_F(WorkerOverlap, TheNextJobIsTakenAheadButPrintedOnlyOnceTheOutcomeIsOnDisk) {
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    send(pass, "a");
    send(pass, "b");
    co_await save_a.reached.cancelled();
    co_await b_downloading.cancelled();
    co_await settle();
    EXPECT_EQ(outputs->calls().size(), 1u) << "b printed while a's outcome was being written";
    EXPECT_EQ(outputs->connected_ahead(), std::vector<std::string>{"b"});
    save_a.open();
    co_await pass.wait_reports(2);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"a"}, report::Done{"b"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(printed_when_a_saved, 1u);
  const auto calls = outputs->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].job_id, "b");
  // The content taken ahead is the one printed: downloaded once.
  EXPECT_THAT(api->downloads(), ElementsAre(make_job("a").content_url, make_job("b").content_url));
}

TEST_F(WorkerOverlap, ACancelOfTheJobTakenAheadDiscardsItAsItDidAPendingOne) {
  log::testing::CaptureLogs logs;
  auto canceled = std::make_shared<std::optional<CancelOutcome>>();
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    send(pass, "a");
    send(pass, "b");
    co_await save_a.reached.cancelled();
    co_await b_downloading.cancelled();
    co_await settle();
    // The cancel holds the tracker while it waits for the queue, behind a's save.
    auto cancel =
        runtime::spawn(co_await asio::this_coro::executor,
                       cancel_into(pass.agent->job_cancellation(), "b", canceled), "cancel");
    co_await pass_time(0ms);
    save_a.open();
    co_await cancel.join();
    co_await pass.wait_reports(1);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"a"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  EXPECT_EQ(*canceled, CancelOutcome::Discarded);
  const auto calls = outputs->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].job_id, "a");
  // The connection made for "b" is closed unused, not left open to the printer.
  EXPECT_EQ(outputs->dropped_ahead(), std::vector<std::string>{"b"});
  const auto entries = history->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT((std::vector{entries[0].job_id, entries[1].job_id}), UnorderedElementsAre("a", "b"));
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.outcome, entry.job_id == "a" ? domain::HistoryOutcome::Done
                                                 : domain::HistoryOutcome::Canceled);
  }
  EXPECT_EQ(queue->size(), 0u);
  const auto* skipped = logs.find(log::Level::info, "trabalho cancelado antes de imprimir");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->field("job"), "b");
}

// A pause that comes while "b" is taken ahead holds it: its content and its printer connection
// are dropped for the pause, and it is printed once, fetched anew, when the pause ends.
TEST_F(WorkerOverlap, APauseDropsWhatWasTakenAheadAndTheJobPrintsOnceAfterIt) {
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    send(pass, "a");
    send(pass, "b");
    co_await save_a.reached.cancelled();
    co_await b_downloading.cancelled();
    co_await settle();
    EXPECT_EQ(outputs->connected_ahead(), std::vector<std::string>{"b"});
    co_await pass.control().pause_for(std::nullopt);
    save_a.open();
    co_await pass.wait_reports(1);
    co_await settle();
    EXPECT_EQ(outputs->calls().size(), 1u) << "b printed during the pause";
    EXPECT_EQ(outputs->dropped_ahead(), std::vector<std::string>{"b"});
    co_await pass.control().resume_printing();
    co_await pass.wait_reports(2);
    co_await pass.stop();
    const std::vector<domain::JobReport> expected{report::Done{"a"}, report::Done{"b"}};
    EXPECT_EQ(pass.probe->copy_reports(), expected);
  });
  const auto calls = outputs->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].job_id, "b");
  EXPECT_THAT(api->downloads(), ElementsAre(make_job("a").content_url, make_job("b").content_url,
                                            make_job("b").content_url));
}

// The history line of "a" is held while the worker prints and saves "b" and "c"; the lines and
// reports still come in job order, and the pass, stopped meanwhile, ends only once they are out.
TEST_F(WorkerOverlap, HistoryLinesKeepJobOrderAndThePassWaitsForThem) {
  save_a.open();
  Gate history_a;
  runtime::CancelToken c_saved;
  history->on_append = [&](const domain::HistoryEntry& entry) {
    if (entry.job_id == "a") history_a.wait();
  };
  queue->on_save = [&](const domain::QueuedJob& entry) {
    if (entry.job.id == "c" && entry.outcome) c_saved.cancel();
  };
  std::vector<domain::JobReport> reports;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    for (const char* id : {"a", "b", "c"}) send(pass, id);
    co_await history_a.reached.cancelled();
    co_await c_saved.cancelled();
    pass.token.cancel();
    co_await pass_time(0ms);
    EXPECT_FALSE(pass.ended.is_cancelled()) << "the pass ended before a's history line";
    history_a.open();
    co_await pass.ended.cancelled();
    reports = pass.probe->copy_reports();
  });
  history_a.open();
  const auto entries = history->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].job_id, "a");
  EXPECT_EQ(entries[1].job_id, "b");
  EXPECT_EQ(entries[2].job_id, "c");
  // A report the ended transport no longer took stays on disk with its outcome.
  std::vector<std::string> reported;
  for (const auto& r : reports) reported.emplace_back(domain::job_report_id(r));
  for (const char* id : {"a", "b", "c"}) {
    if (std::ranges::find(reported, id) != reported.end()) continue;
    const auto entry = queue->entry(id);
    ASSERT_TRUE(entry.has_value()) << id;
    EXPECT_TRUE(entry->outcome.has_value()) << id;
  }
  const std::vector<std::string> in_order{"a", "b", "c"};
  EXPECT_TRUE(std::ranges::equal(
      reported,
      std::vector(in_order.begin(), in_order.begin() + static_cast<long>(reported.size()))));
}

// The outcome the next print waits for does not queue behind the queue's other calls: "b" is
// printed and saved while the cleanup of "a"'s delivered report holds the queue's main lane.
TEST_F(WorkerOverlap, AnOutcomeIsSavedWhileAReportCleanupHoldsTheQueue) {
  save_a.open();
  Gate cleanup_a;
  runtime::CancelToken b_saved;
  queue->on_save = [&](const domain::QueuedJob& entry) {
    // "b" is taken ahead meanwhile; its print then waits until the cleanup holds the queue.
    if (entry.job.id == "a" && entry.outcome) outputs->hold();
    if (entry.job.id == "b" && entry.outcome) b_saved.cancel();
  };
  queue->on_remove = [&](std::string_view job_id) {
    if (job_id == "a") cleanup_a.wait();
  };
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    send(pass, "a");
    send(pass, "b");
    co_await cleanup_a.reached.cancelled();
    co_await outputs->print_started().cancelled();
    outputs->release();
    co_await b_saved.cancelled();
    cleanup_a.open();
    co_await pass.wait_reports(2);
    co_await pass.stop();
  });
  cleanup_a.open();
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_EQ(outputs->calls().size(), 2u);
}

}  // namespace
}  // namespace ovra::application::testing
