// Multi-step use cases whose caller is cancelled while one of their steps runs: the steps still
// end, so nothing is lost or done twice.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <future>
#include <optional>

#include "agent_harness.hpp"

namespace ovra::application::testing {
namespace {

// Adds to AgentHarness one helper that each test here uses to start a use case under a
// cancellation slot the test controls, and to learn when and how that use case ended.
class ShieldedSteps : public AgentHarness {
 protected:
  // Starts `op` on the io thread with a slot of `signal`; `done` is cancelled when it ends.
  template <typename T>
  void start_cancellable(asio::awaitable<T> op, asio::cancellation_signal& signal,
                         std::exception_ptr* failure, runtime::CancelToken done) {
    // The completion handler stores the exception (null on success) through `failure`, then
    // cancels `done`. The body can then await `done`, and the checks read `failure` once run() has
    // returned. The trailing arguments swallow any result value of T.
    auto finish = [failure, done](std::exception_ptr error, auto&&...) {
      *failure = error;
      done.cancel();
    };
    // Binding the signal's slot makes a later signal.emit reach the spawned coroutine as a
    // cancellation from its caller.
    asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(signal.slot(), finish));
  }
};

TEST_F(ShieldedSteps, ACancelCancelledDuringItsRemovalStillRecordsTheJob) {
  queue->put(stored_entry(make_job("j"), 0, "2026-01-01T00:00:00Z"));
  runtime::CancelToken removing;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The hook runs inside the queue's removal. It cancels `removing` so the body knows the step has
  // begun, then blocks the removal until the gate opens.
  queue->on_remove = [removing, opened](std::string_view) {
    removing.cancel();
    opened.wait();
  };
  auto pass = new_pass();
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  runtime::CancelToken done;
  run([&]() -> asio::awaitable<void> {
    start_cancellable(
        pass.agent->job_cancellation()->cancel_job("j", domain::HistoryOutcome::Canceled), signal,
        &failure, done);
    // The order matters. The terminal cancel is emitted while the removal is still blocked, and
    // only then is the gate opened, so the step resumes with its caller already cancelled.
    co_await removing.cancelled();
    signal.emit(asio::cancellation_type::terminal);
    gate.set_value();
    co_await done.cancelled();
  });
  // A null `failure` means the cancelled call still completed normally instead of ending with an
  // exception.
  EXPECT_EQ(failure, nullptr) << runtime::describe(failure);
  EXPECT_FALSE(queue->entry("j"));
  const auto entries = history->entries();
  ASSERT_EQ(entries.size(), 1u) << "removed from the queue without its history line";
  EXPECT_EQ(entries[0].job_id, "j");
  EXPECT_EQ(entries[0].outcome, domain::HistoryOutcome::Canceled);
}

TEST_F(ShieldedSteps, AJobWhoseCallerIsCancelledMidPrintIsSavedRecordedAndReportedOnce) {
  // The use case is wired by hand from the harness fakes, so its tracker, control and recorder can
  // be inspected after the run.
  auto queue_disk = std::make_shared<QueueDisk>(queue, pool.get_executor());
  auto control = std::make_shared<Control>(pause, clock, pool.get_executor());
  auto tracker = std::make_shared<JobTracker>();
  auto recorder = std::make_shared<HistoryRecorder>(
      std::make_shared<HistoryDisk>(history, pool.get_executor()), control, clock);
  auto process = std::make_shared<ProcessJob>(queue_disk, outputs, api, clock, tracker, control,
                                              recorder, std::make_shared<PrinterRegistry>(printers),
                                              in_flight, runtime::CancelToken{}, WorkerTiming{});
  auto [reports, received] = runtime::bounded_channel<domain::JobReport>(8);
  // hold() keeps the print from finishing until release(), and print_started() is cancelled once
  // the print call has been reached. The cancel is emitted between those two points.
  outputs->hold();
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  runtime::CancelToken done;
  run([&]() -> asio::awaitable<void> {
    start_cancellable(process->process_job(make_job("p"), reports), signal, &failure, done);
    co_await outputs->print_started().cancelled();
    signal.emit(asio::cancellation_type::terminal);
    outputs->release();
    co_await done.cancelled();
  });
  EXPECT_EQ(outputs->calls().size(), 1u);
  const auto saved = queue->entry("p");
  ASSERT_TRUE(saved) << "printed, but no outcome on disk: the job would print again";
  EXPECT_TRUE(saved->outcome);
  ASSERT_EQ(history->entries().size(), 1u);
  EXPECT_EQ(history->entries()[0].outcome, domain::HistoryOutcome::Done);
  // The first try_recv yields the single Done report, and the second finds the channel empty, so
  // the job was reported exactly once.
  EXPECT_EQ(received.try_recv().value(), domain::JobReport(report::Done{"p"}));
  EXPECT_EQ(received.try_recv().error(), runtime::TryRecvError::Empty);
  EXPECT_EQ(tracker->current_job_id(), std::nullopt);
  EXPECT_EQ(control->agent_status().current_job, std::nullopt);
}

TEST_F(ShieldedSteps, APauseWhoseCallerIsCancelledWhileSavingIsTheOneInForce) {
  auto control = std::make_shared<Control>(pause, clock, pool.get_executor());
  runtime::CancelToken saving;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // This is the same gate as in the removal test. The save signals `saving`, then waits until the
  // body has emitted the cancel and opened the gate.
  pause->on_save = [saving, opened](const domain::Pause&) {
    saving.cancel();
    opened.wait();
  };
  auto events = control->subscribe_events();
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  runtime::CancelToken done;
  run([&]() -> asio::awaitable<void> {
    start_cancellable(control->pause_for(std::nullopt), signal, &failure, done);
    co_await saving.cancelled();
    signal.emit(asio::cancellation_type::terminal);
    gate.set_value();
    co_await done.cancelled();
  });
  ASSERT_TRUE(pause->stored());
  EXPECT_TRUE(pause->stored()->paused);
  // The stored pause alone is not enough. Control's in-memory state must agree with it, and a
  // pause-changed event must have gone to subscribers.
  EXPECT_TRUE(control->pause_state().paused) << "saved on disk, but not in force";
  auto event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<AgentEvent>(*event).event, events::kPauseChanged);
}

}  // namespace
}  // namespace ovra::application::testing
