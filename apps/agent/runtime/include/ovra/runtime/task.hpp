#pragma once

// Spawned tasks with a handle to wait for them, with or without a deadline.
//
//   TaskHandle worker = spawn(io.get_executor(), run_worker(job, std::move(rx)), "worker");
//   ...
//   if (co_await worker.join_until(deadline) == JoinStatus::TimedOut) { /* left running */ }
//
// A task that ends by an exception keeps it in its handle (error()) and reports it to the task
// error handler, so no failure goes unseen even when every handle was dropped. Handles are
// cheap shared copies; dropping them does not stop the task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ovra/runtime/detail/wait.hpp"
#include "ovra/runtime/time_source.hpp"

namespace ovra::runtime {

enum class JoinStatus { Finished, TimedOut };

class TaskHandle {
 public:
  [[nodiscard]] bool is_finished() const;
  // The exception the task ended with; null while it runs or when it ended normally.
  [[nodiscard]] std::exception_ptr error() const;
  [[nodiscard]] const std::string& name() const;

  // Completes when the task has ended (normally or by an exception; see error()).
  [[nodiscard]] asio::awaitable<void> join() const;
  [[nodiscard]] asio::awaitable<JoinStatus> join_for(
      std::chrono::steady_clock::duration limit) const;
  [[nodiscard]] asio::awaitable<JoinStatus> join_until(
      std::chrono::steady_clock::time_point deadline) const;
  // The same two on `time` instead of the steady clock.
  [[nodiscard]] asio::awaitable<JoinStatus> join_for(std::chrono::steady_clock::duration limit,
                                                     std::shared_ptr<TimeSource> time) const;
  [[nodiscard]] asio::awaitable<JoinStatus> join_until(
      std::chrono::steady_clock::time_point deadline, std::shared_ptr<TimeSource> time) const;

  struct State {
    explicit State(std::string n) : name(std::move(n)) {}
    const std::string name;
    std::mutex mu;
    bool finished = false;
    std::exception_ptr error;
    detail::WaitList waiters;
  };

 private:
  friend TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task,
                          std::string name);
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on `ex`. `name` identifies it in error reports.
TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name);

// Receives every task failure (name, exception). The default writes one line to stderr; the
// composition root replaces it with a log call. Called on the task's executor.
using TaskErrorHandler = std::function<void(std::string_view name, std::exception_ptr error)>;
void set_task_error_handler(TaskErrorHandler handler);

// The text of an exception_ptr for reports ("unknown exception" for non-std exceptions).
std::string describe(const std::exception_ptr& error);

}  // namespace ovra::runtime
