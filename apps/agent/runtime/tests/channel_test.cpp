#include "ovra/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/notify.hpp"
#include "run_helper.hpp"

namespace ovra::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::poll;
using testing::run_all;
using testing::start;

TEST(Channel, TrySendAndTryRecvFollowCapacityAndBothEndsOfTheChannel) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  EXPECT_EQ(tx.try_send(3).error(), SendError::Full);
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_recv().value(), 1);

  {
    Sender<int> copy = tx;  // dropping a copy leaves the channel open
  }
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);

  auto [utx, urx] = unbounded_channel<std::string>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(utx.try_send(std::to_string(i)).has_value());
  EXPECT_EQ(urx.size(), 1000u);
  { Receiver<std::string> gone = std::move(urx); }
  EXPECT_TRUE(utx.is_closed());
  EXPECT_EQ(utx.try_send("late").error(), SendError::Closed);
}

TEST(Channel, RecvDrainsBufferedValuesThenReportsCloseWhenTheLastSenderIsGone) {
  asio::io_context io;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<std::optional<int>> got;
  start(io, [](Receiver<int> r, std::vector<std::optional<int>>* out) -> asio::awaitable<void> {
    for (;;) {
      std::optional<int> v = co_await r.recv();
      out->push_back(v);
      if (!v) co_return;
    }
  }(std::move(rx), &got));
  poll(io);  // parked on an empty channel
  Sender<int> second = tx;
  std::thread producer([a = std::move(tx), b = std::move(second)]() mutable {
    (void)a.try_send(1);
    (void)b.try_send(2);
    Sender<int> drop = std::move(a);
  });  // b, the last sender, goes when the thread ends
  producer.join();
  run_all(io);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));
}

TEST(Channel, BoundedSendWaitsForRoomAndFailsWhenTheReceiverGoesMeanwhile) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(1);
  auto rx_holder = std::make_unique<Receiver<int>>(std::move(rx));
  std::vector<std::string> log;
  auto sender = [](Sender<int> s, int v, std::vector<std::string>* out) -> asio::awaitable<void> {
    auto r = co_await s.send(v);
    out->push_back(std::to_string(v) + (r ? " sent" : " closed"));
  };
  start(io, sender(tx, 1, &log));
  start(io, sender(tx, 2, &log));  // waits: capacity 1
  start(io, sender(tx, 3, &log));  // waits too
  poll(io);
  EXPECT_EQ(log, (std::vector<std::string>{"1 sent"}));

  EXPECT_EQ(rx_holder->try_recv().value(), 1);  // room for one
  poll(io);
  EXPECT_EQ(log, (std::vector<std::string>{"1 sent", "2 sent"}));

  rx_holder.reset();  // the third sender learns it is closed
  run_all(io);
  EXPECT_EQ(log, (std::vector<std::string>{"1 sent", "2 sent", "3 closed"}));
}

// A recv() racing a wake-up that wins must leave the value in the channel, and a notify_one()
// handed to a waiter that loses must come back as the stored permit. The same handler makes
// both ready; whichever side resumes first wins.
TEST(Channel, RecvRacedWithOrLosesNoValueAndNotifyLosesNoPermit) {
  for (const bool value_first : {true, false}) {
    SCOPED_TRACE(value_first);
    asio::io_context io;
    auto [tx, rx] = unbounded_channel<int>();
    Notify wake;
    std::optional<int> received;
    bool notified = false;
    start(io,
          [](Receiver<int>* r, Notify n, std::optional<int>* got,
             bool* woke) -> asio::awaitable<void> {
            auto recv = r->recv();
            auto note = n.notified();
            auto which = co_await (std::move(recv) || std::move(note));
            if (which.index() == 0)
              *got = std::get<0>(which);
            else
              *woke = true;
          }(&rx, wake, &received, &notified));
    poll(io);
    asio::post(io, [&tx, wake, value_first] {
      if (value_first) (void)tx.try_send(7);
      wake.notify_one();
      if (!value_first) (void)tx.try_send(7);
    });
    run_all(io);
    ASSERT_NE(received.has_value(), notified);  // exactly one side won
    EXPECT_EQ(notified, !value_first);          // the one woken first
    if (notified) {
      EXPECT_EQ(rx.try_recv().value(), 7);  // the value stayed
    } else {
      EXPECT_EQ(received, 7);
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
      // The permit the losing notified() was handed is stored again.
      asio::io_context io2;
      bool later = false;
      start(io2, [](Notify n, bool* out) -> asio::awaitable<void> {
        co_await n.notified();
        *out = true;
      }(wake, &later));
      poll(io2);
      EXPECT_TRUE(later);
    }
  }
}

TEST(Channel, ReadyWaitsWithoutTakingAndSeesClose) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(4);
  int readies = 0;
  start(io, [](Receiver<int>* r, int* count) -> asio::awaitable<void> {
    co_await r->ready();
    ++*count;
    co_await r->ready();  // still ready: nothing was taken
    ++*count;
    EXPECT_EQ(r->try_recv().value(), 5);
    co_await r->ready();  // closed
    ++*count;
    EXPECT_EQ(r->try_recv().error(), TryRecvError::Closed);
  }(&rx, &readies));
  poll(io);
  EXPECT_EQ(readies, 0);
  (void)tx.try_send(5);
  poll(io);
  EXPECT_EQ(readies, 2);
  { Sender<int> last = std::move(tx); }
  run_all(io);
  EXPECT_EQ(readies, 3);
}

}  // namespace
}  // namespace ovra::runtime
