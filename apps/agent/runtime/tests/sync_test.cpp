// Watch, Broadcast and Notify.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovra/runtime/broadcast.hpp"
#include "ovra/runtime/channel.hpp"
#include "ovra/runtime/notify.hpp"
#include "ovra/runtime/watch.hpp"
#include "run_helper.hpp"

namespace ovra::runtime {
namespace {

using testing::poll;
using testing::run_all;
using testing::start;

// Subscribing marks the current version seen. Every send makes a new version, even one with an
// equal value. send_if_modified publishes only when its callback returns true. Destroying the
// Watch makes changed() report false.
TEST(Watch, ReceiversSeeOnlyLaterVersionsAndEveryReplacementWakesThem) {
  asio::io_context io;
  Watch<std::string> watch("a");
  watch.send("b");  // before subscribing: not a change for the receiver
  WatchReceiver<std::string> rx = watch.subscribe();
  // The receiver starts at version 1 (after "b"), so nothing is pending for it yet.
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), "b");

  std::vector<std::string> seen;
  start(io,
        [](WatchReceiver<std::string> r, std::vector<std::string>* out) -> asio::awaitable<void> {
          while (co_await r.changed()) out->push_back(r.borrow());
          out->push_back("closed");
        }(rx, &seen));
  poll(io);
  EXPECT_TRUE(seen.empty());

  watch.send("b");  // an equal value is still a new version
  poll(io);
  // A callback returning false leaves the version alone and wakes nobody.
  EXPECT_FALSE(watch.send_if_modified([](std::string&) { return false; }));
  poll(io);
  EXPECT_TRUE(watch.send_if_modified([](std::string& v) {
    v += "!";
    return true;
  }));
  poll(io);
  // Version count: "b" before subscribing is 1, the equal "b" is 2, and the modified "b!" is 3.
  EXPECT_EQ(watch.version(), 3u);
  EXPECT_EQ(rx.borrow_and_update(), "b!");  // this copy was not the awaiting one
  EXPECT_FALSE(rx.has_changed());

  { Watch<std::string> gone = std::move(watch); }
  // Destroying the watch makes the parked changed() return false, which appends "closed".
  run_all(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "b!", "closed"}));
}

TEST(Watch, ChangesMadeWhileTheReceiverIsBusyCollapseIntoOne) {
  asio::io_context io;
  Watch<int> watch(0);
  WatchReceiver<int> rx = watch.subscribe();
  // Two sends before anyone waits: the coroutine wakes once and sees only 2.
  watch.send(1);
  watch.send(2);
  int wakes = 0;
  start(io, [](WatchReceiver<int>* r, int* count) -> asio::awaitable<void> {
    co_await r->changed();
    ++*count;
    EXPECT_EQ(r->borrow(), 2);
    EXPECT_FALSE(r->has_changed());
  }(&rx, &wakes));
  run_all(io);
  EXPECT_EQ(wakes, 1);
}

TEST(Broadcast, ASlowReceiverLearnsHowManyItMissedAndContinuesWithTheOldestKept) {
  Broadcast<int> bus(256);
  // send returns the number of subscribers it reached, so 0 here and 1 in the loop.
  EXPECT_EQ(bus.send(-1), 0u);  // nobody subscribed: dropped
  BroadcastReceiver<int> slow = bus.subscribe();
  for (int i = 0; i < 300; ++i) EXPECT_EQ(bus.send(i), 1u);

  // With capacity 256 and 300 sends, the oldest 300 - 256 = 44 were overwritten. The receiver
  // first gets Lagged{44}, then 44..299, then nothing.
  EXPECT_EQ(slow.try_recv(), BroadcastResult<int>(Lagged{44}));
  for (int i = 44; i < 300; ++i) ASSERT_EQ(slow.try_recv(), BroadcastResult<int>(i));
  EXPECT_EQ(slow.try_recv(), std::nullopt);

  // A new subscriber starts at the tail and never sees the 256 kept values.
  BroadcastReceiver<int> late = bus.subscribe();  // gets only what follows
  bus.send(300);
  EXPECT_EQ(late.try_recv(), BroadcastResult<int>(300));
  EXPECT_EQ(slow.try_recv(), BroadcastResult<int>(300));
}

TEST(Broadcast, WaitingReceiversGetEachValueThenClosedAfterDraining) {
  asio::io_context io;
  auto bus = std::make_unique<Broadcast<std::string>>(4);
  std::vector<std::vector<std::string>> got(2);
  auto reader = [](BroadcastReceiver<std::string> rx,
                   std::vector<std::string>* out) -> asio::awaitable<void> {
    for (;;) {
      BroadcastResult<std::string> r = co_await rx.recv();
      if (auto* v = std::get_if<std::string>(&r)) {
        out->push_back(*v);
      } else if (auto* lag = std::get_if<Lagged>(&r)) {
        out->push_back("lagged " + std::to_string(lag->missed));
      } else {
        out->push_back("closed");
        co_return;
      }
    }
  };
  start(io, reader(bus->subscribe(), &got[0]));
  start(io, reader(bus->subscribe(), &got[1]));
  poll(io);
  // A send from another thread wakes both parked readers once the io_context is polled.
  std::thread other([&bus] { bus->send("x"); });
  other.join();
  poll(io);
  bus->send("y");
  bus.reset();  // "y" is still delivered before the close
  run_all(io);
  for (const auto& g : got) EXPECT_EQ(g, (std::vector<std::string>{"x", "y", "closed"}));
}

// A receiver moved (and its old object destroyed) while a wait of its own is parked: the wait
// still advances the cursor the receiver now carries.
TEST(Receivers, AMoveWhileWaitingKeepsTheCursorOfTheWait) {
  asio::io_context io;
  Broadcast<int> bus(8);
  Watch<int> watch(0);
  auto bus_rx = std::make_unique<BroadcastReceiver<int>>(bus.subscribe());
  auto watch_rx = std::make_unique<WatchReceiver<int>>(watch.subscribe());
  std::optional<BroadcastResult<int>> got;
  bool changed = false;
  start(io,
        [](BroadcastReceiver<int>* r, std::optional<BroadcastResult<int>>* out)
            -> asio::awaitable<void> { *out = co_await r->recv(); }(bus_rx.get(), &got));
  start(io, [](WatchReceiver<int>* r, bool* out) -> asio::awaitable<void> {
    *out = co_await r->changed();
  }(watch_rx.get(), &changed));
  poll(io);  // both parked

  // Both receivers are moved while their own waits are parked, and the original objects are then
  // destroyed.
  BroadcastReceiver<int> bus_moved = std::move(*bus_rx);
  WatchReceiver<int> watch_moved = std::move(*watch_rx);
  bus_rx.reset();
  watch_rx.reset();
  bus.send(1);
  bus.send(2);
  watch.send(5);
  run_all(io);

  // The parked recv took 1, and the moved receiver's cursor is already past it.
  EXPECT_EQ(got, BroadcastResult<int>(1));
  EXPECT_EQ(bus_moved.try_recv(), BroadcastResult<int>(2));  // 1 is not delivered twice
  EXPECT_TRUE(changed);
  EXPECT_FALSE(watch_moved.has_changed());  // the wait marked version 1 seen
}

// Every use of a moved-from handle but destruction and assignment is reported as a bug, not a
// null dereference; assigning a live handle to it makes it usable again.
TEST(Receivers, AMovedFromHandleThrowsOnUse) {
  auto [tx, rx] = unbounded_channel<int>();
  Receiver<int> rx_live = std::move(rx);
  Sender<int> tx_live = std::move(tx);
  Broadcast<int> bus(4);
  BroadcastReceiver<int> bus_rx = bus.subscribe();
  BroadcastReceiver<int> bus_live = std::move(bus_rx);
  Watch<int> watch(0);
  WatchReceiver<int> watch_rx = watch.subscribe();
  WatchReceiver<int> watch_live = std::move(watch_rx);

  // Each lambda uses a moved-from handle (rx, tx, bus_rx, watch_rx); copying one counts as a use.
  const std::vector<std::pair<std::string, std::function<void()>>> uses{
      {"Receiver::recv", [&] { (void)rx.recv(); }},
      {"Receiver::try_recv", [&] { (void)rx.try_recv(); }},
      {"Receiver::ready", [&] { (void)rx.ready(); }},
      {"Receiver::size", [&] { (void)rx.size(); }},
      {"Sender::try_send", [&] { (void)tx.try_send(1); }},
      {"Sender::send", [&] { (void)tx.send(1); }},
      {"Sender::is_closed", [&] { (void)tx.is_closed(); }},
      {"Sender copy", [&] { Sender<int> copy = tx; }},
      {"BroadcastReceiver::recv", [&] { (void)bus_rx.recv(); }},
      {"BroadcastReceiver::try_recv", [&] { (void)bus_rx.try_recv(); }},
      {"WatchReceiver::changed", [&] { (void)watch_rx.changed(); }},
      {"WatchReceiver::borrow", [&] { (void)watch_rx.borrow(); }},
      {"WatchReceiver::has_changed", [&] { (void)watch_rx.has_changed(); }},
      {"WatchReceiver copy", [&] { WatchReceiver<int> copy = watch_rx; }},
  };
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name);
    EXPECT_THROW(use(), std::logic_error);
  }

  // Assigning live handles back makes the moved-from objects work again, shown by a round trip and
  // a watch change.
  rx = std::move(rx_live);
  tx = std::move(tx_live);
  EXPECT_TRUE(tx.try_send(7).has_value());
  EXPECT_EQ(rx.try_recv().value(), 7);
  watch_rx = std::move(watch_live);
  watch.send(3);
  EXPECT_TRUE(watch_rx.has_changed());
}

TEST(Notify, NotifyOneStoresOnePermitNotifyWaitersStoresNothing) {
  asio::io_context io;
  Notify n;
  n.notify_waiters();  // nobody waits: lost
  n.notify_one();
  n.notify_one();  // collapses with the first
  int done = 0;
  auto waiter = [](Notify sig, int* count) -> asio::awaitable<void> {
    co_await sig.notified();
    ++*count;
  };
  // The two stored notify_one calls left one permit: the first waiter takes it, and the second
  // parks.
  start(io, waiter(n, &done));
  start(io, waiter(n, &done));
  poll(io);
  EXPECT_EQ(done, 1);  // one permit, one waiter through

  start(io, waiter(n, &done));
  poll(io);
  n.notify_waiters();  // both parked waiters, and no permit left behind
  poll(io);
  EXPECT_EQ(done, 3);
  start(io, waiter(n, &done));
  poll(io);
  // notify_waiters left no permit, so this fourth waiter parks.
  EXPECT_EQ(done, 3);

  n.notify_one();  // a waiter is parked: woken, nothing stored
  poll(io);
  EXPECT_EQ(done, 4);
  start(io, waiter(n, &done));
  poll(io);
  EXPECT_EQ(done, 4);
  // A notify_one from another thread wakes the last parked waiter; run_all then returns with no
  // coroutine left.
  std::thread other([n] { n.notify_one(); });
  other.join();
  run_all(io);
  EXPECT_EQ(done, 5);
}

}  // namespace
}  // namespace ovra::runtime
