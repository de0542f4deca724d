/*
 * Runs coroutines as named tasks whose shared State records whether they have ended and with what
 * exception. The completion handler that spawn installs marks the state finished, wakes every
 * joiner and reports a failure to the installed handler or to stderr. The join functions park on
 * that state until it is finished, optionally racing a deadline on the steady clock or on a
 * TimeSource.
 */
#include "ovra/runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <cstdio>
#include <optional>
#include <utility>

namespace ovra::runtime {
namespace {

using State = TaskHandle::State;

std::mutex handler_mu;
TaskErrorHandler& error_handler() {
  static TaskErrorHandler handler;
  return handler;
}

// Copies the handler under the lock and calls the copy outside it. A handler can therefore call
// set_task_error_handler without deadlocking, and a concurrent replacement does not destroy the
// handler that is running.
void report_failure(std::string_view name, const std::exception_ptr& error) {
  TaskErrorHandler handler;
  {
    std::lock_guard lock(handler_mu);
    handler = error_handler();
  }
  if (handler) {
    handler(name, error);
    return;
  }
  const std::string text = describe(error);
  // %.*s prints the name by length, because a string_view need not be null-terminated.
  std::fprintf(stderr, "tarefa %.*s terminou com falha: %s\n", static_cast<int>(name.size()),
               name.data(), text.c_str());
}

bool is_finished_locked(State& s) { return s.finished; }

asio::awaitable<JoinStatus> join_impl(
    std::shared_ptr<State> state, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Loops because a wake without a timeout is only a signal. The finished flag is checked again
  // under the lock before each park.
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (state->finished) co_return JoinStatus::Finished;
    }
    auto wait = detail::park(state, &State::waiters, is_finished_locked, deadline);
    detail::WaitResult r = co_await std::move(wait);
    // The timeout can race the task's end, so finished is read once more, and a task that is done
    // by then counts as Finished.
    if (r == detail::WaitResult::TimedOut) {
      std::lock_guard lock(state->mu);
      co_return state->finished ? JoinStatus::Finished : JoinStatus::TimedOut;
    }
  }
}

asio::awaitable<void> join_forever(std::shared_ptr<State> state) {
  auto wait = join_impl(std::move(state), std::nullopt);
  co_await std::move(wait);
}

// Races a plain join against the time source's wait; the || operator cancels whichever side loses.
asio::awaitable<JoinStatus> join_on(std::shared_ptr<State> state,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::shared_ptr<TimeSource> time) {
  using asio::experimental::awaitable_operators::operator||;
  {
    std::lock_guard lock(state->mu);
    if (state->finished) co_return JoinStatus::Finished;
  }
  auto done = join_forever(state);
  auto due = time->wait_until(deadline);
  std::size_t which = 0;
  try {
    auto first = co_await (std::move(done) || std::move(due));
    // index 0 means the join finished first; index 1 means the deadline came first.
    which = first.index();
  } catch (const asio::multiple_exceptions& both) {
    // Both sides aborted: the caller itself was cancelled (operation_aborted, as on the steady
    // clock).
    std::rethrow_exception(both.first_exception());
  }
  if (which == 0) co_return JoinStatus::Finished;
  // The deadline won, but the task may have finished in the same turn, so the finished flag
  // decides the result.
  std::lock_guard lock(state->mu);
  co_return state->finished ? JoinStatus::Finished : JoinStatus::TimedOut;
}

}  // namespace

// Returns an empty string for a null pointer, what() for standard exceptions, and a fixed text for
// anything else.
std::string describe(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void set_task_error_handler(TaskErrorHandler handler) {
  std::lock_guard lock(handler_mu);
  error_handler() = std::move(handler);
}

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  auto state = std::make_shared<State>(std::move(name));
  // The handler captures state by value, so the handle and every joiner may go away before the
  // task ends.
  asio::co_spawn(ex, std::move(task), [state](std::exception_ptr error) {
    {
      std::lock_guard lock(state->mu);
      state->finished = true;
      state->error = error;
      state->waiters.wake_all();
    }
    // Reported after the lock is released, so the error handler runs without the state's mutex
    // held.
    if (error) report_failure(state->name, error);
  });
  return TaskHandle(std::move(state));
}

bool TaskHandle::is_finished() const {
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

std::exception_ptr TaskHandle::error() const {
  std::lock_guard lock(state_->mu);
  return state_->error;
}

const std::string& TaskHandle::name() const { return state_->name; }

asio::awaitable<void> TaskHandle::join() const { return join_forever(state_); }

// This deadline is measured on the real steady clock; the TimeSource overloads below use the given
// clock instead.
asio::awaitable<JoinStatus> TaskHandle::join_for(std::chrono::steady_clock::duration limit) const {
  return join_impl(state_, std::chrono::steady_clock::now() + limit);
}

asio::awaitable<JoinStatus> TaskHandle::join_until(
    std::chrono::steady_clock::time_point deadline) const {
  return join_impl(state_, deadline);
}

asio::awaitable<JoinStatus> TaskHandle::join_for(std::chrono::steady_clock::duration limit,
                                                 std::shared_ptr<TimeSource> time) const {
  const auto deadline = time->steady_now() + limit;
  return join_on(state_, deadline, std::move(time));
}

asio::awaitable<JoinStatus> TaskHandle::join_until(std::chrono::steady_clock::time_point deadline,
                                                   std::shared_ptr<TimeSource> time) const {
  return join_on(state_, deadline, std::move(time));
}

}  // namespace ovra::runtime
