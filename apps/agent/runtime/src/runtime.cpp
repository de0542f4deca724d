#include "ovra/runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/io_watchdog.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::runtime {

namespace {

constexpr std::string_view kTarget = "ovra_runtime::runtime";

// now + limit, held at the clock's end instead of wrapping round into the past.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration limit) {
  const auto now = std::chrono::steady_clock::now();
  if (limit <= std::chrono::steady_clock::duration::zero()) return now;
  if (limit >= std::chrono::steady_clock::time_point::max() - now) {
    return std::chrono::steady_clock::time_point::max();
  }
  return now + limit;
}

// The runtime whose run() the current thread is inside, if any.
thread_local const Runtime* inside_run = nullptr;

}  // namespace

Runtime::Runtime(std::size_t blocking_threads)
    : io_(1),
      pool_(std::max<std::size_t>(blocking_threads, 1)),
      work_(io_.get_executor()),
      in_flight_(detail::in_flight_of(io_)) {
  set_blocking_pool(io_, pool_);
}

Runtime::~Runtime() {
  shutdown();
  // Coroutines still parked go now, not with the io_context after the pool: a frame that holds
  // a strand over the pool (a store's disk lane) must not outlive it.
  io_.destroy_pending();
}

void Runtime::start() {
  std::lock_guard lock(mu_);
  if (io_thread_.joinable() || shut_down_) throw std::logic_error("Runtime::start: not startable");
  {
    // Counted before the thread exists, so a shutdown() right after start() waits for it.
    std::lock_guard count(in_flight_->mu);
    ++runners_;
  }
  io_thread_ = std::thread([this] { io_thread_main(); });
}

void Runtime::run() {
  {
    std::lock_guard count(in_flight_->mu);
    ++runners_;
    last_runner_ = std::this_thread::get_id();
  }
  run_counted();
}

// The thread of start(): runs until stop() or shutdown(), then stays for shutdown's drain, so
// the completions of blocking work run on the thread the agent's objects belong to.
void Runtime::io_thread_main() {
  run_counted();
  std::chrono::steady_clock::time_point deadline;
  {
    std::unique_lock lock(in_flight_->mu);
    in_flight_->cv.wait(lock, [this] { return drain_until_.has_value(); });
    deadline = *drain_until_;
  }
  drain_here(deadline);
}

// Caller has counted itself in runners_.
void Runtime::run_counted() {
  struct Leave {
    explicit Leave(Runtime* r) : rt(r) { inside_run = r; }
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() {
      inside_run = nullptr;
      std::lock_guard count(rt->in_flight_->mu);
      --rt->runners_;
      rt->in_flight_->cv.notify_all();
    }
    Runtime* rt;
  } leave(this);
  const detail::WatchedIoThread watched(io_);
  io_.run();
}

void Runtime::stop() { io_.stop(); }

// True once nothing is in flight or the deadline has passed; from then on no blocking work is
// admitted, so none can start between the drain and the stop and lose its completion.
bool Runtime::close_when_idle(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(in_flight_->mu);
  if (in_flight_->count > 0 && std::chrono::steady_clock::now() < deadline) return false;
  in_flight_->closed = true;
  return true;
}

// On the io thread, with nobody else running the io_context.
void Runtime::drain_here(std::chrono::steady_clock::time_point deadline) {
  while (!close_when_idle(deadline)) {
    if (io_.stopped()) io_.restart();
    try {
      io_.run_one_until(deadline);
    } catch (...) {
      // One failed handler must not strand the completions behind it.
      log::error(kTarget, "falha ao concluir tarefa no encerramento",
                 {{"error", describe(std::current_exception())}});
    }
  }
}

void Runtime::drain_from_outside(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(in_flight_->mu);
  for (;;) {
    if (runners_ > 0) {
      // The thread inside run() runs the completions; woken when the count reaches zero or
      // that thread leaves.
      if (in_flight_->count == 0 || std::chrono::steady_clock::now() >= deadline) {
        in_flight_->closed = true;
        return;
      }
      in_flight_->cv.wait_until(lock, deadline);
      continue;
    }
    if (last_runner_ == std::this_thread::get_id()) {
      lock.unlock();
      drain_here(deadline);
      return;
    }
    // run() returned on another thread: no handler may run here.
    in_flight_->closed = true;
    return;
  }
}

void Runtime::shutdown(std::chrono::steady_clock::duration drain_limit) {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  shut_down_ = true;
  const auto deadline = deadline_after(drain_limit);
  if (io_thread_.joinable()) {
    // Stopped first, so the drain the thread starts next is not cut short by this stop.
    io_.stop();
    {
      std::lock_guard count(in_flight_->mu);
      drain_until_ = deadline;
      in_flight_->cv.notify_all();
    }
    io_thread_.join();
  } else {
    drain_from_outside(deadline);
  }
  work_.reset();
  io_.stop();
  {
    // A thread still inside run() may be running a handler that uses what the caller is about
    // to destroy. A shutdown() from inside run() (not supported) waits for the others only.
    const std::size_t own = inside_run == this ? 1 : 0;
    if (waiting_for_runners_) waiting_for_runners_();
    std::unique_lock count(in_flight_->mu);
    in_flight_->cv.wait(count, [this, own] { return runners_ <= own; });
  }
  pool_.stop();
  pool_.join();
}

}  // namespace ovra::runtime
