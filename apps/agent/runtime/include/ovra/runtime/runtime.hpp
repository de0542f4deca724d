#pragma once

// The agent's execution resources: one io_context that runs every task, and the blocking pool
// for work that must not hold up the io thread (registered for run_blocking()).
//
//   Runtime rt(4);
//   TaskHandle main = spawn(rt.executor(), run(...), "main");
//   rt.run();        // on this thread, until stop(); or rt.start() for a thread of its own
//   rt.shutdown();   // also done by the destructor
//
// The io_context keeps running while idle until stop() or shutdown(). shutdown() first lets
// the blocking work under way (run_blocking, the stores' lanes) end and its completions run on
// the io thread, within a limit; from then on no new blocking work starts, and only then does it
// stop; coroutines still parked after that are destroyed without resuming, by the destructor,
// while the blocking pool still stands: their frames may hold strands over it.
//
// The agent's objects belong to the io thread. Code on another thread (blocking work, a signal
// handler thread, a test's own thread) does not call into them; it posts to the io thread:
//
//   asio::co_spawn(rt.executor(), use_case(...), handler);   // or asio::post(rt.executor(), f)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ovra::runtime {

namespace asio = boost::asio;

namespace detail {
struct InFlight;
}

class Runtime {
 public:
  explicit Runtime(std::size_t blocking_threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  [[nodiscard]] asio::io_context& io_context() noexcept { return io_; }
  [[nodiscard]] asio::any_io_executor executor() noexcept { return io_.get_executor(); }
  [[nodiscard]] asio::thread_pool& blocking_pool() noexcept { return pool_; }

  // Runs the io_context on a thread of its own. Once only.
  void start();
  // Runs the io_context on the calling thread until stop() or shutdown().
  void run();
  // Makes run() return (any thread). Pending work stays queued.
  void stop();
  // Waits up to `drain_limit` for the blocking work under way and its completions (see above),
  // then stops the io_context, waits for every thread inside run() to leave it, joins the io
  // thread and finishes the blocking pool. The
  // completions always run on the io thread: the thread of start() (also after a stop()), or the
  // thread running run(). After run() returned, only that thread can drain; a shutdown() from
  // another thread then starts no handler and lets nothing new start. A handler that throws
  // during the drain is logged and the drain goes on. Idempotent; any thread but a thread inside
  // run().
  void shutdown(std::chrono::steady_clock::duration drain_limit = kDrainLimit);

  static constexpr std::chrono::steady_clock::duration kDrainLimit = std::chrono::seconds(10);

  // Called by shutdown() on its own thread right before it waits for the threads still inside
  // run(), so a test can let such a thread go only once shutdown() is known to wait for it.
  // Set before shutdown(); not for production use.
  void on_waiting_for_runners(std::function<void()> hook) {
    waiting_for_runners_ = std::move(hook);
  }

 private:
  // An io_context whose pending handlers can be destroyed before the pool goes.
  class IoContext : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void destroy_pending() { shutdown(); }
  };

  IoContext io_;  // declared first: outlives the pool, whose queued work refers to it
  asio::thread_pool pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  std::mutex mu_;
  bool shut_down_ = false;
  const std::shared_ptr<detail::InFlight> in_flight_;
  // Guarded by in_flight_->mu:
  std::size_t runners_ = 0;        // threads inside io_.run()
  std::thread::id last_runner_{};  // the thread that last entered run()
  std::optional<std::chrono::steady_clock::time_point> drain_until_;  // for the own io thread
  std::function<void()> waiting_for_runners_;

  void io_thread_main();
  void run_counted();
  void drain_here(std::chrono::steady_clock::time_point deadline);
  void drain_from_outside(std::chrono::steady_clock::time_point deadline);
  bool close_when_idle(std::chrono::steady_clock::time_point deadline);
};

}  // namespace ovra::runtime
