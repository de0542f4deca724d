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
// the io thread, within a limit, and only then stops; coroutines still parked after that are
// destroyed with the io_context, without resuming.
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
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
  // then stops the io_context, joins the io thread and finishes the blocking pool. When nobody
  // runs the io_context any more (run() returned after stop()), the completions run on the
  // calling thread. Idempotent; any thread but the io thread itself.
  void shutdown(std::chrono::steady_clock::duration drain_limit = kDrainLimit);

  static constexpr std::chrono::steady_clock::duration kDrainLimit = std::chrono::seconds(10);

 private:
  asio::io_context io_;  // declared first: outlives the pool, whose queued work refers to it
  asio::thread_pool pool_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  std::mutex mu_;
  bool shut_down_ = false;
  const std::shared_ptr<detail::InFlight> in_flight_;
  std::size_t runners_ = 0;  // threads inside io_.run(); guarded by in_flight_->mu

  void drain(std::chrono::steady_clock::time_point deadline);
  void run_counted();
};

}  // namespace ovra::runtime
