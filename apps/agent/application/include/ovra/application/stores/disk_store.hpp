#pragma once

// A store port reached only through its own serial lane on the blocking pool: every call runs
// there, one at a time and in the order the calls were made, so a slow disk (fsync) never holds
// up the io thread and two calls into one store (which takes no lock) never overlap. The queue's
// inserts alone have a lane of their own (QueueDisk below).
//
//   QueueDisk queue(store, pool.get_executor());
//   auto saved = co_await queue.run([entry](QueueStore& s) { return s.save(entry); });
//
// The function object is moved into the lane: capture by value. The call runs to its end even
// when the awaiting coroutine is cancelled or destroyed meanwhile, and counts as blocking work in
// flight (see ovra/runtime/blocking.hpp), so Runtime::shutdown lets it finish.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ovra/application/ports/queue_store.hpp"
#include "ovra/runtime/blocking.hpp"

namespace ovra::application {

class HistoryStore;
class PauseStore;

using BlockingExecutor = boost::asio::thread_pool::executor_type;

template <typename Store>
class DiskStore {
 public:
  DiskStore(std::shared_ptr<Store> store, BlockingExecutor pool)
      : store_(std::move(store)), lane_(boost::asio::make_strand(pool)) {
    if (!store_) throw std::invalid_argument("DiskStore: no store");
  }
  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  template <typename F>
  [[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&, Store&>> run(F f) const {
    // Not connected to the caller's cancellation: a started write is never abandoned halfway.
    auto op = runtime::run_blocking(
        lane_, [store = store_, f = std::move(f)]() mutable { return f(*store); });
    co_return co_await std::move(op);
  }

  // Runs `f` on the lane and blocks the calling thread until it is done, so that it comes after
  // every call already queued (a constructor's read, while a task of an earlier pass may still be
  // writing). Never from a thread of the blocking pool itself.
  template <typename F>
  std::invoke_result_t<F&, Store&> run_and_wait(F f) const {
    std::packaged_task<std::invoke_result_t<F&, Store&>()> task(
        [store = store_, f = std::move(f)]() mutable { return f(*store); });
    auto done = task.get_future();
    // Wrapped: a packaged_task given to post() bare is taken for a completion token.
    boost::asio::post(lane_, [task = std::move(task)]() mutable { task(); });
    return done.get();
  }

 private:
  std::shared_ptr<Store> store_;
  boost::asio::strand<BlockingExecutor> lane_;
};

// The queue's lane, with a second one beside it for the reception's inserts: a new job's durable
// write then neither waits behind the worker's outcome saves nor holds them up, and the disk
// takes the flushes of both in one go where it can. An insert only ever creates a file that did
// not exist (whatever is at its name makes it a duplicate), so it needs no place in the order of
// the other calls, with one exception: a listing that must see every insert begun before it
// (the replay) waits for them with `run_after_inserts`.
//
// A third lane takes the worker's look at its next job while the last job's outcome is written
// (`read_beside`): `get` only reads one entry whole, and an entry is only ever replaced whole, so
// it needs no place in the order of the other calls either, as long as no call of the main lane
// writes the same job's entry meanwhile (the worker never reads ahead the job it is saving).
//
// The worker's saves of the job it is printing have a lane of their own too, so the outcome the
// next print waits for never queues behind report cleanups or cancels. Nothing else writes that
// entry meanwhile: a cancel leaves the current job alone; a cleanup removes only an entry holding
// the outcome its report carried, and a job in the worker's hands holds none (a failed job
// offered again is stored anew by a call on the main lane, in order with the cleanups, before the
// worker can take it again), or the pending entry of a job that printed once, which the worker
// never prints again.
class QueueDisk : public DiskStore<QueueStore> {
 public:
  QueueDisk(std::shared_ptr<QueueStore> store, BlockingExecutor pool)
      : DiskStore(store, pool),
        inserts_(store, pool),
        reads_(store, pool),
        attempts_(std::move(store), pool) {}

  // The reception's inserts of jobs that came together, made durable with one flush of the
  // folder (QueueStore::insert_all).
  [[nodiscard]] boost::asio::awaitable<InsertedAll> insert_all(
      std::vector<NewEntry> entries) const {
    auto op = inserts_.run(
        [entries = std::move(entries)](QueueStore& store) { return store.insert_all(entries); });
    co_return co_await std::move(op);
  }

  // `run`, after every insert already under way or queued.
  template <typename F>
  [[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&, QueueStore&>> run_after_inserts(
      F f) const {
    auto drained = inserts_.run([](QueueStore&) { return true; });
    (void)co_await std::move(drained);
    auto op = run(std::move(f));
    co_return co_await std::move(op);
  }

  // The entry of `job_id`, read beside the other lanes (see above).
  [[nodiscard]] boost::asio::awaitable<
      std::expected<std::optional<domain::QueuedJob>, domain::IoError>>
  read_beside(std::string job_id) const {
    auto op =
        reads_.run([job_id = std::move(job_id)](QueueStore& store) { return store.get(job_id); });
    co_return co_await std::move(op);
  }

  // The worker's save of its current job's entry after an attempt (see above).
  [[nodiscard]] boost::asio::awaitable<std::expected<void, domain::IoError>> save_attempt(
      domain::QueuedJob entry) const {
    auto op =
        attempts_.run([entry = std::move(entry)](QueueStore& store) { return store.save(entry); });
    co_return co_await std::move(op);
  }

 private:
  DiskStore<QueueStore> inserts_;
  DiskStore<QueueStore> reads_;
  DiskStore<QueueStore> attempts_;
};

using HistoryDisk = DiskStore<HistoryStore>;
using PauseDisk = DiskStore<PauseStore>;

}  // namespace ovra::application
