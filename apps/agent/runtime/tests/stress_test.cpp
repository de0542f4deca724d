// Several threads at once on the same primitives; bounded loop counts, checked under ASan/UBSan.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "ovra/runtime/broadcast.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/channel.hpp"
#include "ovra/runtime/notify.hpp"
#include "ovra/runtime/watch.hpp"
#include "run_helper.hpp"

namespace ovra::runtime {
namespace {

using testing::run_all;
using testing::start;

// Tags each value with its producer and position, so the consumer can check per-producer order.
struct Item {
  int producer;
  int seq;
};

// Three producers await send, each on its own thread and io_context, and two spin on try_send. All
// five feed one channel of capacity 8, drained by a single consumer coroutine.
TEST(Stress, ManyProducersOnTheirOwnThreadsIntoOneBoundedChannel) {
  constexpr int kAwaiting = 3, kTrying = 2, kCount = 2000;
  asio::io_context consumer_io;
  auto [tx, rx] = bounded_channel<Item>(8);
  std::map<int, std::vector<int>> got;
  start(consumer_io,
        [](Receiver<Item> r, std::map<int, std::vector<int>>* out) -> asio::awaitable<void> {
          // recv yields nullopt only after every Sender copy is gone and the buffer is empty,
          // which ends the loop.
          while (std::optional<Item> item = co_await r.recv())
            (*out)[item->producer].push_back(item->seq);
        }(std::move(rx), &got));

  std::vector<std::thread> threads;
  for (int p = 0; p < kAwaiting; ++p) {
    // Each thread captures its own Sender copy, which keeps the channel open until that thread's
    // coroutine finishes.
    threads.emplace_back([tx = tx, p] {  // each producer coroutine on its own io_context
      asio::io_context io;
      start(io, [](Sender<Item> s, int id) -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
          auto r = co_await s.send(Item{id, i});
          EXPECT_TRUE(r.has_value());
        }
      }(tx, p));
      run_all(io);
    });
  }
  for (int p = kAwaiting; p < kAwaiting + kTrying; ++p) {
    threads.emplace_back([tx = tx, p] {
      // i advances only on success. On Full the thread yields and retries the same seq, so each
      // producer's order is kept.
      for (int i = 0; i < kCount;) {
        auto r = tx.try_send(Item{p, i});
        if (r)
          ++i;
        else
          ASSERT_EQ(r.error(), SendError::Full);
        if (!r) std::this_thread::yield();
      }
    });
  }
  { Sender<Item> last_of_main = std::move(tx); }
  // Runs the consumer on the main thread until the last Sender copy, held by some producer, is
  // dropped.
  run_all(consumer_io);
  for (auto& t : threads) t.join();

  // Expects 5 producers, each with 2000 seqs in order 0..1999.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kAwaiting + kTrying));
  for (const auto& [producer, seqs] : got) {
    ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kCount)) << producer;
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(seqs[static_cast<std::size_t>(i)], i);
  }
}

// Three threads send 3000 values each into a bus of capacity 16. A reader that falls behind gets
// Lagged with the missed count, so values received plus values missed must equal 3 × 3000 = 9000
// per reader.
TEST(Stress, BroadcastFromSeveralThreadsEveryValueReceivedOrCountedAsMissed) {
  constexpr int kSenders = 3, kCount = 3000;
  asio::io_context io;
  auto bus = std::make_unique<Broadcast<int>>(16);
  std::vector<std::uint64_t> totals(2, 0);
  auto reader = [](BroadcastReceiver<int> r, std::uint64_t* total) -> asio::awaitable<void> {
    for (;;) {
      BroadcastResult<int> v = co_await r.recv();
      if (std::holds_alternative<BroadcastClosed>(v)) co_return;
      if (auto* lag = std::get_if<Lagged>(&v))
        *total += lag->missed;
      else
        ++*total;
    }
  };
  start(io, reader(bus->subscribe(), &totals[0]));
  start(io, reader(bus->subscribe(), &totals[1]));
  std::thread io_thread([&io] { run_all(io); });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&bus] {
      for (int i = 0; i < kCount; ++i) bus->send(i);
    });
  }
  for (auto& t : senders) t.join();
  // Destroying the bus closes it; the readers end on BroadcastClosed, and run_all on the io thread
  // returns.
  bus.reset();
  io_thread.join();
  for (std::uint64_t total : totals)
    EXPECT_EQ(total, static_cast<std::uint64_t>(kSenders * kCount));
}

// Half the waiters are parked before the cancel. The maker thread creates grandchildren while the
// canceller runs, so some exist before the cancel and some after; every one must end up cancelled.
TEST(Stress, CancelWhileOtherThreadsMakeChildrenAndWait) {
  constexpr int kWaiters = 200;
  asio::io_context io;
  CancelToken root;
  std::atomic<int> woken{0};
  auto waiter = [](CancelToken t, std::atomic<int>* count) -> asio::awaitable<void> {
    co_await t.cancelled();
    count->fetch_add(1);
  };
  for (int i = 0; i < kWaiters / 2; ++i) start(io, waiter(root.child(), &woken));
  std::thread io_thread([&io] { run_all(io); });
  std::vector<CancelToken> made;
  // Only the maker touches made until it is joined, so the vector needs no lock.
  std::thread maker([&made, root] {
    for (int i = 0; i < kWaiters / 2; ++i) made.push_back(root.child().child());
  });
  std::thread canceller([root] { root.cancel(); });
  maker.join();
  canceller.join();
  io_thread.join();
  EXPECT_EQ(woken.load(), kWaiters / 2);
  for (const CancelToken& t : made) EXPECT_TRUE(t.is_cancelled());
}

TEST(Stress, NotifyAndWatchPingPongBetweenTwoThreads) {
  constexpr int kRounds = 1000;
  Notify ping, pong;
  Watch<int> progress(0);
  WatchReceiver<int> progress_rx = progress.subscribe();
  asio::io_context a, b;
  // Each round this side notifies ping, waits for pong and then publishes i, so the Watch receives
  // 1..1000 in order.
  start(a, [](Notify in, Notify out, Watch<int>* w) -> asio::awaitable<void> {
    for (int i = 1; i <= kRounds; ++i) {
      out.notify_one();
      co_await in.notified();
      w->send(i);
    }
  }(pong, ping, &progress));
  start(b, [](Notify in, Notify out) -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      co_await in.notified();
      out.notify_one();
    }
  }(ping, pong));
  int last_seen = 0;
  asio::io_context c;
  start(c, [](WatchReceiver<int> rx, int* last) -> asio::awaitable<void> {
    // g++ 12 evaluates a co_await inside `&&` even when the left side is false.
    while (*last < kRounds) {
      // Changes sent while this side is busy collapse into one, so it may skip values; the test
      // requires only that they never decrease and end at 1000.
      if (!co_await rx.changed()) break;
      const int v = rx.borrow();
      EXPECT_GE(v, *last);
      *last = v;
    }
  }(progress_rx, &last_seen));
  std::thread ta([&a] { run_all(a); });
  std::thread tb([&b] { run_all(b); });
  run_all(c);
  ta.join();
  tb.join();
  EXPECT_EQ(last_seen, kRounds);
}

// Waiters and wakers on a pool of four threads: a wake-up that arrives while the waiter is still
// arming its wait must not be lost.
TEST(Stress, NotifyPingPongOnAFourThreadPoolLosesNoWakeUp) {
  // Four ping-pong pairs share four pool threads. A notify_one that arrives before the partner has
  // armed its wait must survive as a stored permit, or the pair hangs.
  constexpr int kRounds = 2000, kPairs = 4;
  asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  for (int p = 0; p < kPairs; ++p) {
    Notify ping, pong;
    auto [a, b] =
        std::pair{std::make_shared<std::promise<void>>(), std::make_shared<std::promise<void>>()};
    done.push_back(a->get_future());
    done.push_back(b->get_future());
    // The completion handler sets the promise whether or not the coroutine threw, so only a hang
    // leaves a future unready.
    asio::co_spawn(
        pool,
        [](Notify in, Notify out) -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            out.notify_one();
            co_await in.notified();
          }
        }(pong, ping),
        [a](std::exception_ptr) { a->set_value(); });
    asio::co_spawn(
        pool,
        [](Notify in, Notify out) -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            co_await in.notified();
            out.notify_one();
          }
        }(ping, pong),
        [b](std::exception_ptr) { b->set_value(); });
  }
  // The limit only turns a hang into a failure.
  bool all = true;
  // Each future gets up to 30s; after the first miss, && skips the remaining waits.
  for (auto& f : done)
    all = all && f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(all) << "a parked waiter missed its wake-up";
  // Stops and joins the pool so that no coroutine outlives the Notify pairs after a hang.
  pool.stop();
  pool.join();
}

}  // namespace
}  // namespace ovra::runtime
