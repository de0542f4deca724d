// The printer registry's cache and lookups, and the scanner's publishing.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_harness.hpp"
#include "ovra/application/services/scanner.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::application::testing {
namespace {

// Inherits from AgentHarness without change; the tests use its printers fake, pause, clock, pool,
// io, run, pass_time and time.
class Printers : public AgentHarness {};

TEST_F(Printers, LookupUsesTheCacheThenAFreshListingByExactName) {
  printers->set({make_printer("zebra")});
  PrinterRegistry registry(printers);
  run([&]() -> asio::awaitable<void> {
    co_await registry.refresh_printers();
    printers->set({make_printer("nova"), make_printer("zebra")});
    // The refresh above made the only listing so far, and "zebra" is already in the cache, so the
    // count stays at 1 even though the fake now lists two printers.
    auto cached = co_await registry.lookup_printer("zebra");
    EXPECT_TRUE(cached.has_value());
    EXPECT_EQ(printers->listings(), 1) << "found in the cache, no listing";
    // "nova" is not cached, so this lookup lists again (count 2), and that listing also fills the
    // cache with both printers.
    auto fresh = co_await registry.lookup_printer("nova");
    EXPECT_TRUE(fresh.has_value());
    EXPECT_EQ(printers->listings(), 2);
    // Names must match exactly: "Zebra" matches neither cached name, and the miss still costs a
    // listing (count 3).
    auto missing = co_await registry.lookup_printer("Zebra");
    EXPECT_FALSE(missing.has_value());
    EXPECT_EQ(printers->listings(), 3);
    // The cache holds the two printers from the last listing; the failed lookup did not shrink it.
    EXPECT_EQ(registry.cached_printers().size(), 2u);
  });
}

TEST_F(Printers, ScanStepPublishesOnlyAChangedList) {
  auto control = std::make_shared<Control>(pause, clock, pool.get_executor());
  // The bus is subscribed before any step, and scan_step publishes before it returns, so try_recv
  // below finds the event without waiting.
  auto bus = control->subscribe_events();
  const PrinterList start{make_printer("a"), make_printer("b")};
  PrinterWatch watch(start);
  auto offline = start;
  offline[1].state = domain::PrinterState::Offline;
  struct Case {
    const char* name;
    PrinterList list;
    bool published;
  };
  // Each list is compared with what the watch holds, in order: start equals it, so no event;
  // offline differs in b's state, so one event; the same offline list again gives none; the
  // swapped order gives an event even though the printers are the same.
  for (const auto& c : {Case{"same list", start, false}, Case{"a state changed", offline, true},
                        Case{"same again", offline, false},
                        Case{"other order", PrinterList{offline[1], offline[0]}, true}}) {
    SCOPED_TRACE(c.name);
    log::testing::CaptureLogs logs;
    scan_step(*control, watch, c.list);
    auto event = bus.try_recv();
    ASSERT_EQ(event.has_value(), c.published);
    // The watch takes each case's list whether or not anything was published.
    EXPECT_EQ(watch.borrow(), c.list);
    if (!c.published) continue;
    const auto& published = std::get<AgentEvent>(*event);
    EXPECT_EQ(published.event, "printers.changed");
    EXPECT_EQ(published.data, events::printers_changed(c.list));
    const auto* line = logs.find(log::Level::info, "impressoras mudaram");
    ASSERT_NE(line, nullptr);
    // The count field is the size of the published list, which is 2 in every case.
    EXPECT_EQ(line->field("count"), "2");
  }
}

// The first periodic scan comes one full period after the start, the next one a period later.
TEST_F(Printers, ScannerPublishesATickChangeAndClosesTheWatchOnShutdown) {
  printers->set({make_printer("zebra")});
  auto registry = std::make_shared<PrinterRegistry>(printers);
  auto control = std::make_shared<Control>(pause, clock, pool.get_executor());
  auto bus = control->subscribe_events();
  auto rescan = std::make_shared<runtime::Notify>();
  runtime::CancelToken shutdown;
  std::vector<int> listings;
  run([&]() -> asio::awaitable<void> {
    auto first = co_await registry->refresh_printers();
    auto watch = std::make_shared<PrinterWatch>(first);
    auto receiver = watch->subscribe();
    runtime::CancelToken ended;
    // The completion handler cancels ended whether the scanner returned or threw, so the wait at
    // the end cannot hang.
    asio::co_spawn(io,
                   run_scanner(registry, control, std::chrono::seconds(60), rescan, shutdown,
                               std::move(watch), time),
                   [ended](std::exception_ptr) { ended.cancel(); });
    // The rescan sends the cached list, which still equals the watch, and makes no listing of its
    // own.
    rescan->notify_one();  // nothing changed: nothing published
    printers->set({make_printer("nova"), make_printer("zebra")});
    // One millisecond short of the 60 s period, no tick has fired, so the count recorded is still
    // 1.
    co_await pass_time(std::chrono::milliseconds(59'999));
    listings.push_back(printers->listings());
    co_await pass_time(std::chrono::milliseconds(1));
    // The tick at 60 s makes listing 2 and sees "nova" added.
    EXPECT_TRUE(co_await receiver.changed());
    listings.push_back(printers->listings());
    EXPECT_EQ(receiver.borrow_and_update().size(), 2u);
    auto event = bus.try_recv();
    EXPECT_TRUE(event.has_value() && std::get<AgentEvent>(*event).event == "printers.changed");
    EXPECT_FALSE(bus.try_recv().has_value()) << "one change, one event";
    co_await pass_time(std::chrono::milliseconds(59'999));
    listings.push_back(printers->listings());
    // The list goes back to "zebra" alone, and the tick at 120 s makes listing 3 and sees the
    // change.
    printers->set({make_printer("zebra")});
    co_await pass_time(std::chrono::milliseconds(1));
    EXPECT_TRUE(co_await receiver.changed());
    listings.push_back(printers->listings());
    // Cancelling shutdown ends the scanner, which closes the watch, so changed() then returns
    // false instead of waiting.
    shutdown.cancel();
    co_await ended.cancelled();
    EXPECT_FALSE(co_await receiver.changed()) << "the watch is closed";
  });
  EXPECT_EQ(listings, (std::vector<int>{1, 2, 2, 3}));
}

// Refreshes that meet share one listing: the later one waits for it and returns what it stored.
TEST_F(Printers, RefreshesStartedTogetherShareOneListing) {
  printers->set({make_printer("zebra")});
  // While held, the fake's listing does not finish until release(), which keeps the first refresh
  // in flight.
  printers->hold();
  auto registry = std::make_shared<PrinterRegistry>(printers);
  std::vector<PrinterList> results;
  run([&]() -> asio::awaitable<void> {
    runtime::CancelToken first_done;
    runtime::CancelToken second_done;
    const auto refresh = [&](runtime::CancelToken done) {
      asio::co_spawn(io, registry->refresh_printers(),
                     [&results, done](std::exception_ptr error, PrinterList list) {
                       if (error) ADD_FAILURE() << runtime::describe(error);
                       results.push_back(std::move(list));
                       done.cancel();
                     });
    };
    refresh(first_done);
    // Waiting for the listing to start ensures the second refresh meets one that is already under
    // way.
    co_await printers->listing_started().cancelled();
    refresh(second_done);
    // The second refresh has run up to its wait before this continues.
    co_await asio::post(io, asio::use_awaitable);
    printers->release();
    co_await first_done.cancelled();
    co_await second_done.cancelled();
  });
  // Only one listing ran; both callers got its result, and the cache stored it.
  EXPECT_EQ(printers->listings(), 1);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], (PrinterList{make_printer("zebra")}));
  EXPECT_EQ(registry->cached_printers(), results[0]);
}

// A rescan publishes the cached list; the periodic scan does not run at the start.
TEST_F(Printers, RescanPublishesTheCacheAndNoScanRunsAtTheStart) {
  printers->set({make_printer("zebra")});
  auto registry = std::make_shared<PrinterRegistry>(printers);
  auto control = std::make_shared<Control>(pause, clock, pool.get_executor());
  auto rescan = std::make_shared<runtime::Notify>();
  runtime::CancelToken shutdown;
  run([&]() -> asio::awaitable<void> {
    co_await registry->refresh_printers();
    // The watch starts empty, so the cached one-printer list counts as a change when the rescan
    // publishes it.
    auto watch = std::make_shared<PrinterWatch>(PrinterList{});
    auto receiver = watch->subscribe();
    runtime::CancelToken ended;
    asio::co_spawn(io,
                   run_scanner(registry, control, std::chrono::hours(1), rescan, shutdown,
                               std::move(watch), time),
                   [ended](std::exception_ptr) { ended.cancel(); });
    rescan->notify_one();
    EXPECT_TRUE(co_await receiver.changed());
    EXPECT_EQ(receiver.borrow_and_update().size(), 1u);
    // The one-hour period ensures no tick fires during the test, so any listing here would have to
    // come from the rescan.
    EXPECT_EQ(printers->listings(), 1) << "only the refresh before the start";
    shutdown.cancel();
    co_await ended.cancelled();
  });
}

}  // namespace
}  // namespace ovra::application::testing
