// The worker takes the next job while the last one's outcome is written, and leaves the history
// line and report to a task of its own: nothing of the next job may reach a printer before that
// write is done, a cancel of the job taken ahead must find it pending as before, the history
// lines keep the jobs' order, the next job starts only once the last one's end is published, and
// a pause that comes while the next job is readied holds it.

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

// The history line of "c" is held while the pass is stopped; the lines and reports still come in
// job order, and the pass ends only once they are out.
TEST_F(WorkerOverlap, HistoryLinesKeepJobOrderAndThePassWaitsForThem) {
  save_a.open();
  Gate history_c;
  history->on_append = [&](const domain::HistoryEntry& entry) {
    if (entry.job_id == "c") history_c.wait();
  };
  std::vector<domain::JobReport> reports;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    for (const char* id : {"a", "b", "c"}) send(pass, id);
    co_await history_c.reached.cancelled();
    pass.token.cancel();
    co_await pass_time(0ms);
    EXPECT_FALSE(pass.ended.is_cancelled()) << "the pass ended before c's history line";
    history_c.open();
    co_await pass.ended.cancelled();
    reports = pass.probe->copy_reports();
  });
  history_c.open();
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

// A pause that comes while the worker waits for "b" before starting it holds "b": whether the
// wait is for b's download (taken ahead) or for a's end to be published, b reaches no printer
// before the resume, and prints once after it, readied anew.
TEST_F(WorkerOverlap, APauseDuringTheWaitBeforeTheNextJobStartsHoldsIt) {
  enum class HeldStep { BsDownload, AsHistoryLine };
  for (const auto step : {HeldStep::BsDownload, HeldStep::AsHistoryLine}) {
    SCOPED_TRACE(step == HeldStep::BsDownload ? "b's download" : "a's history line");
    outputs = std::make_shared<FakePrintOutputs>();
    api = std::make_shared<FakeApiClient>();
    history = std::make_shared<FakeHistoryStore>();
    queue = std::make_shared<FakeQueueStore>();
    runtime::CancelToken b_download_open;
    Gate history_a;
    if (step == HeldStep::BsDownload) {
      api->gate_download(make_job("b").content_url, b_download_open);
    } else {
      history->on_append = [&](const domain::HistoryEntry& entry) {
        if (entry.job_id == "a") history_a.wait();
      };
    }
    // b is settled once it was dropped for the pause or printed and saved.
    runtime::CancelToken b_settled;
    outputs->on_dropped_ahead = [&](const std::string& job_id) {
      if (job_id == "b") b_settled.cancel();
    };
    queue->on_save = [&](const domain::QueuedJob& entry) {
      if (entry.job.id == "b" && entry.outcome) b_settled.cancel();
    };
    run([&]() -> asio::awaitable<void> {
      auto pass = new_pass();
      co_await start(pass);
      send(pass, "a");
      send(pass, "b");
      if (step == HeldStep::BsDownload) {
        co_await pass.wait_reports(1);
      } else {
        co_await history_a.reached.cancelled();
      }
      // b's connection is made ahead meanwhile, on the pool's free thread.
      co_await settle();
      co_await pass_time(0ms);
      EXPECT_EQ(outputs->calls().size(), 1u) << "b printed before the pause";
      co_await pass.control().pause_for(std::nullopt);
      b_download_open.cancel();
      history_a.open();
      co_await b_settled.cancelled();
      co_await pass.wait_reports(1);
      co_await settle();
      EXPECT_EQ(outputs->calls().size(), 1u) << "b printed during the pause";
      co_await pass.control().resume_printing();
      co_await pass.wait_reports(2);
      co_await pass.stop();
      const std::vector<domain::JobReport> expected{report::Done{"a"}, report::Done{"b"}};
      EXPECT_EQ(pass.probe->copy_reports(), expected);
    });
    history_a.open();
    const auto calls = outputs->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].job_id, "b");
    EXPECT_EQ(outputs->connected_ahead(), std::vector<std::string>{"b"});
    EXPECT_EQ(outputs->dropped_ahead(), std::vector<std::string>{"b"});
    EXPECT_THAT(api->downloads(), ElementsAre(make_job("a").content_url, make_job("b").content_url,
                                              make_job("b").content_url));
  }
}

// A burst as a control-socket client sees its events: each job's job.done or job.failed comes
// before the next job's job.started, also while the first job's history line is slow to write.
TEST_F(WorkerOverlap, EachJobsEndIsPublishedBeforeTheNextJobStarts) {
  constexpr std::size_t kJobs = 40;
  save_a.open();
  Gate history_first;
  history->on_append = [&](const domain::HistoryEntry& entry) {
    if (entry.job_id == "j0") history_first.wait();
  };
  const auto id_of = [](std::size_t i) { return "j" + std::to_string(i); };
  // Every seventh job's content is refused: a final failure without a retry.
  for (std::size_t i = 3; i < kJobs; i += 7) {
    api->script_download(make_job(id_of(i)).content_url,
                         std::unexpected(print_error(ErrorCode::BadContent, "recusado")));
  }
  std::vector<std::pair<std::string, std::string>> seen;  // event, job id
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    for (std::size_t i = 0; i < kJobs; ++i) send(pass, id_of(i).c_str());
    co_await history_first.reached.cancelled();
    co_await settle();
    history_first.open();
    std::size_t ends = 0;
    while (ends < kJobs) {
      auto got = co_await pass.events->recv();
      auto* event = std::get_if<AgentEvent>(&got);
      if (event == nullptr) {
        ADD_FAILURE() << "event bus lagged or closed";
        break;
      }
      if (!event->event.starts_with("job.")) continue;
      seen.emplace_back(event->event, event->data.value("job_id", ""));
      if (event->event == events::kJobDone || event->event == events::kJobFailed) ++ends;
    }
    co_await pass.wait_reports(kJobs);
    co_await pass.stop();
  });
  history_first.open();
  const auto position = [&](std::string_view event, const std::string& job_id) {
    const auto it = std::ranges::find_if(
        seen, [&](const auto& e) { return e.first == event && e.second == job_id; });
    return it == seen.end() ? seen.size() : static_cast<std::size_t>(it - seen.begin());
  };
  std::size_t in_order = 0;
  for (std::size_t i = 0; i + 1 < kJobs; ++i) {
    const bool failed = (i % 7) == 3;
    const auto end = position(failed ? events::kJobFailed : events::kJobDone, id_of(i));
    const auto next = position(events::kJobStarted, id_of(i + 1));
    ASSERT_LT(end, seen.size()) << id_of(i) << " has no end event";
    ASSERT_LT(next, seen.size()) << id_of(i + 1) << " has no start event";
    if (end < next) ++in_order;
  }
  EXPECT_EQ(in_order, kJobs - 1) << "pairs whose end came before the next start";
}

}  // namespace
}  // namespace ovra::application::testing
