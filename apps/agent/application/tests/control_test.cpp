// The control state on its own: status, events, update state, pause and signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "ovra/runtime/testing/io_with_pool.hpp"

namespace ovra::application::testing {
namespace {

// Fixture holding one Control built over a fake clock at unix 1,700,000,000 and a fake pause
// store. Fields initialise in declaration order, so the lanes, clock and store exist before
// `control`, and `events` subscribes right after it. That way every event the test causes is
// already buffered for published().
class ControlState : public ::testing::Test {
 protected:
  // Every event published since the last call.
  std::vector<AgentEvent> published() {
    // Drains the fixture's receiver with try_recv until it reports nothing left, so each call
    // returns only what arrived since the previous one.
    std::vector<AgentEvent> out;
    while (auto next = events.try_recv()) {
      // Anything that is not an AgentEvent is a lag notice or a close, and either fails the test
      // rather than being skipped.
      if (auto* event = std::get_if<AgentEvent>(&*next)) {
        out.push_back(*event);
      } else {
        ADD_FAILURE() << "unexpected lag or close";
      }
    }
    return out;
  }

  runtime::testing::IoWithPool lanes;
  asio::io_context& io = lanes.io;
  asio::thread_pool& pool = lanes.pool;
  // This second is the creation time t0 ("2023-11-14T22:13:20Z") that the first test expects as
  // the initial `since`.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(1'700'000'000);
  std::shared_ptr<FakePauseStore> pause = std::make_shared<FakePauseStore>();
  Control control{pause, clock, pool.get_executor()};
  // Tests that expect silence rely on this subscription existing before any call, since an event
  // emitted with no subscriber is dropped.
  runtime::BroadcastReceiver<AgentEvent> events = control.subscribe_events();
};

TEST_F(ControlState, ConnectionAndCurrentJobPublishExactlyTheirChanges) {
  // One row per call, giving whether it must publish and the full status expected after it, so
  // untouched fields are checked as well.
  struct Step {
    std::string what;
    std::function<void(Control&)> call;
    bool publishes;
    ConnectionState state;
    std::optional<std::string> station_id;
    std::optional<std::string> last_error;
    std::string since;
    std::optional<std::string> current_job;
  };
  using S = ConnectionState;
  // Step i sets the clock to 1,700,000,001 + i, so step 0 runs at 22:13:21 (t1) and step 5 at
  // 1,700,000,006, which is 22:13:26 (t2).
  const std::string t0 = "2023-11-14T22:13:20Z";  // creation
  const std::string t1 = "2023-11-14T22:13:21Z";  // step 0
  const std::string t2 = "2023-11-14T22:13:26Z";  // step 5
  // The rows pin these rules. An empty station keeps the previous one. Each call replaces
  // last_error, so an empty one clears it. `since` moves only when the state changes (step 5), not
  // on a new station or error. Setting the same job again publishes nothing.
  const std::vector<Step> steps{
      {"online with a station",
       [](Control& c) { c.set_connection(S::Online, "st-1", {}); },
       true,
       S::Online,
       "st-1",
       {},
       t1,
       {}},
      {"same again, no station",
       [](Control& c) { c.set_connection(S::Online, {}, {}); },
       false,
       S::Online,
       "st-1",
       {},
       t1,
       {}},
      {"an error alone",
       [](Control& c) { c.set_connection(S::Online, {}, "caiu"); },
       true,
       S::Online,
       "st-1",
       "caiu",
       t1,
       {}},
      {"the error cleared",
       [](Control& c) { c.set_connection(S::Online, {}, {}); },
       true,
       S::Online,
       "st-1",
       {},
       t1,
       {}},
      {"another station",
       [](Control& c) { c.set_connection(S::Online, "st-2", {}); },
       true,
       S::Online,
       "st-2",
       {},
       t1,
       {}},
      {"offline",
       [](Control& c) { c.set_connection(S::Offline, {}, "rede"); },
       true,
       S::Offline,
       "st-2",
       "rede",
       t2,
       {}},
      {"a current job", [](Control& c) { c.set_current_job("j1"); }, true, S::Offline, "st-2",
       "rede", t2, "j1"},
      {"the same job", [](Control& c) { c.set_current_job("j1"); }, false, S::Offline, "st-2",
       "rede", t2, "j1"},
      {"no job",
       [](Control& c) { c.set_current_job(std::nullopt); },
       true,
       S::Offline,
       "st-2",
       "rede",
       t2,
       {}},
  };
  // Before any call the agent is Starting, and `since` is the construction time.
  EXPECT_EQ(control.agent_status().since, t0);
  EXPECT_EQ(control.agent_status().state, S::Starting);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    // The clock moves on every step; `since` keeps the time of the last change of state.
    clock->set(1'700'000'001 + static_cast<std::int64_t>(i));
    step.call(control);
    const auto status = control.agent_status();
    // The whole AgentStatus is compared, so a call that wrongly changes an unrelated field fails
    // the row.
    EXPECT_EQ(status, (AgentStatus{step.state, step.station_id, step.last_error, step.since,
                                   step.current_job}))
        << step.what;
    const auto events_now = published();
    // A row that changes nothing must leave the bus empty; it moves on without checking the event.
    if (!step.publishes) {
      EXPECT_TRUE(events_now.empty()) << step.what;
      continue;
    }
    // A change publishes exactly one "status.changed" event, whose data is the same JSON as the
    // status read back.
    ASSERT_EQ(events_now.size(), 1u) << step.what;
    EXPECT_EQ(events_now[0].event, "status.changed") << step.what;
    EXPECT_EQ(events_now[0].data, status_to_json(status)) << step.what;
  }
  // The JSON has keys in alphabetical order, and a missing current_job is written as null rather
  // than left out.
  EXPECT_EQ(status_to_json(control.agent_status()).dump(),
            R"({"current_job":null,"last_error":"rede","since":"2023-11-14T22:13:26Z",)"
            R"("state":"offline","station_id":"st-2"})");
}

TEST_F(ControlState, EventBusDropsWithoutSubscriberAndTellsASlowOneWhatItMissed) {
  // A second Control that nobody has subscribed to yet, so the first emit below has no receiver.
  Control quiet{pause, clock, pool.get_executor()};
  quiet.emit_event("job.received", nlohmann::json{{"n", -1}});  // nobody listens: dropped
  auto slow = quiet.subscribe_events();
  // 300 events go to a receiver that reads nothing until all have been sent.
  for (int n = 0; n < 300; ++n) quiet.emit_event("job.received", nlohmann::json{{"n", n}});
  auto first = slow.try_recv();
  ASSERT_TRUE(first.has_value());
  // 300 sent minus the 44 reported missed leaves 256 kept (n = 44 to 299). The event emitted
  // before subscribing is not counted, because it was dropped at emit time.
  EXPECT_EQ(std::get<runtime::Lagged>(*first).missed, 44u);
  // After the lag notice, the kept events come in emit order.
  for (int n = 44; n < 300; ++n) {
    auto next = slow.try_recv();
    ASSERT_TRUE(next.has_value()) << n;
    ASSERT_TRUE(std::holds_alternative<AgentEvent>(*next)) << n;
    EXPECT_EQ(std::get<AgentEvent>(*next).data["n"], n);
  }
  EXPECT_FALSE(slow.try_recv().has_value());
  // The envelope nests the payload under "data" beside the event name.
  EXPECT_EQ(event_envelope(AgentEvent{"pause.changed", nlohmann::json{{"paused", false}}}).dump(),
            R"({"data":{"paused":false},"event":"pause.changed"})");
}

TEST_F(ControlState, UpdateStatusPublishesChangesAndDeferralDecidesWhenItIsDue) {
  // Deferral end, if any, and whether update_due() must then be true.
  struct Due {
    std::optional<std::int64_t> defer_until;
    bool due;
  };
  const std::int64_t now = clock->now_unix();
  // An update is due with no deferral or when the deferral end is now or earlier. Only a strictly
  // future end (now + 1) holds it back.
  for (const auto& [defer_until, due] :
       std::vector<Due>{{std::nullopt, true}, {now, true}, {now - 1, true}, {now + 1, false}}) {
    control.defer_update(defer_until);
    // On failure the message shows the end's offset from now, or -999 when there is no end.
    EXPECT_EQ(control.update_due(), due) << (defer_until ? *defer_until - now : -999);
  }
  // Clears the deferral and drains the events the loop caused, so the count below covers only the
  // next five calls.
  control.defer_update(std::nullopt);
  (void)published();

  UpdateStatus offered;
  offered.available = "0.4.0";
  offered.size = 1024;
  // Five calls yield three events: the first status, the first deferral and its clearing. The
  // repeated equal status and equal deferral publish nothing.
  control.set_update_status(offered);
  control.set_update_status(offered);  // equal: nothing
  control.defer_update(now + 600);
  control.defer_update(now + 600);  // equal: nothing
  control.defer_update(std::nullopt);
  const auto seen = published();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& event : seen) EXPECT_EQ(event.event, "update.changed");
  // Fields never set appear as null or false, and the deferral is reported inside the update
  // status as defer_until.
  EXPECT_EQ(seen[0].data.dump(),
            R"({"applying":false,"available":"0.4.0","defer_until":null,"last_error":null,)"
            R"("notes":null,"sha256":null,"size":1024,"staged":false})");
  EXPECT_EQ(seen[1].data["defer_until"], now + 600);
  EXPECT_EQ(seen[2].data["defer_until"], nullptr);
  // The deferral has been cleared again, so the stored status equals `offered`, whose defer_until
  // was never set.
  EXPECT_EQ(control.update_status(), offered);
}

TEST_F(ControlState, PauseIsSavedPublishedAndEndsAtItsSecondAndAFailedSaveOnlyWarns) {
  log::testing::CaptureLogs logs;
  const std::int64_t now = clock->now_unix();
  // The watch is taken before any change, so has_changed() below reflects the pause calls.
  auto watch = control.watch_control();

  pause->fail_save = true;
  // 15 minutes is 900 seconds, so the pause ends at now + 900 even though the save fails.
  const auto set = run_to_end(io, control.pause_for(std::chrono::minutes(15)));
  EXPECT_EQ(set, (domain::Pause{true, now + 900}));
  // The failed save is only logged at warn, with the store's error in the "error" field; pause_for
  // still returns the pause.
  const auto* warned = logs.find(log::Level::warn, "falha ao gravar pausa");
  ASSERT_NE(warned, nullptr);
  EXPECT_EQ(warned->target, "ovra_application::control");
  EXPECT_EQ(warned->field("error"), "disco cheio simulado");
  EXPECT_TRUE(control.is_paused()) << "the pause holds in memory";
  // The pause lives in memory and is announced to watchers and the bus, but nothing reached the
  // store.
  EXPECT_FALSE(pause->stored().has_value());
  EXPECT_TRUE(watch.has_changed());
  auto seen = published();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data.dump(), R"({"paused":true,"until_unix":1700000900})");

  pause->fail_save = false;
  // One second before the end, expire_pause keeps the pause and publishes nothing.
  clock->set(now + 899);
  run_to_end(io, control.expire_pause());
  EXPECT_TRUE(control.is_paused());
  EXPECT_TRUE(published().empty());
  clock->set(now + 900);
  // is_paused() turns false at the end second itself, before expire_pause runs, so the end is
  // exclusive.
  EXPECT_FALSE(control.is_paused()) << "over at its own second";
  run_to_end(io, control.expire_pause());
  // Expiry resets the pause to its default (not paused, no end) and publishes {"paused":false}
  // without an until_unix key.
  EXPECT_EQ(control.pause_state(), domain::Pause{});
  seen = published();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data.dump(), R"({"paused":false})");

  // Without an end the pause is saved as such; resuming clears the file.
  EXPECT_EQ(run_to_end(io, control.pause_for(std::nullopt)), (domain::Pause{true, std::nullopt}));
  EXPECT_EQ(pause->stored(), (domain::Pause{true, std::nullopt}));
  run_to_end(io, control.resume_printing());
  EXPECT_FALSE(pause->stored().has_value());
  // One event for the open-ended pause and one for the resume.
  EXPECT_EQ(published().size(), 2u);

  // Every set_pause reaches the store, the watchers and the bus, also when nothing changes.
  struct Again {
    const char* what;
    std::optional<domain::Pause> on_disk;
    std::function<void()> call;
    std::optional<domain::Pause> stored;
    const char* data;
  };
  // Resuming when not paused still clears a stale file and publishes. Repeating an identical pause
  // still saves and publishes; the planted empty file shows it was written again.
  for (const auto& again : std::vector<Again>{
           {"resume while not paused", domain::Pause{true, now + 5},
            [&] { run_to_end(io, control.resume_printing()); }, std::nullopt,
            R"({"paused":false})"},
           {"the same pause twice", std::nullopt,
            [&] {
              run_to_end(io, control.set_pause(domain::Pause{true, std::nullopt}));
            },
            domain::Pause{true, std::nullopt}, R"({"paused":true})"},
       }) {
    SCOPED_TRACE(again.what);
    // For the repeat row, the pause is set once first, so the call in the row repeats an unchanged
    // value.
    if (again.stored) run_to_end(io, control.set_pause(*again.stored));
    (void)watch.borrow_and_update();
    (void)published();
    // Overwrites the file directly, so its content afterwards can only come from the call under
    // test.
    pause->set_stored(again.on_disk);
    again.call();
    EXPECT_EQ(pause->stored(), again.stored);
    EXPECT_TRUE(watch.has_changed());
    seen = published();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, "pause.changed");
    EXPECT_EQ(seen[0].data.dump(), again.data);
  }
}

// An operator's new pause that lands while an expired one is being lifted must survive it.
TEST(ControlPause, ExpiryDoesNotLiftAPauseSetMeanwhile) {
  // Clock whose now_unix() runs the hook once, the first time it is read while a hook is set, then
  // returns the fixed second. The atomic exchange keeps it one-shot even if read from two threads.
  class RacingClock final : public Clock {
   public:
    std::string now_rfc3339() const override { return "2023-11-14T22:13:20Z"; }
    std::int64_t now_unix() const override {
      if (hook && !fired.exchange(true)) hook();
      return now;
    }
    std::int64_t now = 1'700'000'000;
    std::function<void()> hook;
    mutable std::atomic<bool> fired{false};
  };
  runtime::testing::IoWithPool lanes;
  asio::io_context& io = lanes.io;
  asio::thread_pool& pool = lanes.pool;
  auto clock = std::make_shared<RacingClock>();
  auto store = std::make_shared<FakePauseStore>();
  Control control{store, clock, pool.get_executor()};
  // A zero length ends the pause at the current second, which already counts as over, so
  // expire_pause will try to lift it.
  run_to_end(io, control.pause_for(std::chrono::seconds(0)));  // ends now: due for expiry

  // The operator's call (the pipe's, on the io thread) comes while the expiry looks at the time.
  clock->fired = false;
  // The hook only queues the operator's open-ended pause on io. It runs when io next runs, in the
  // middle of the expiry that triggered the hook.
  clock->hook = [&] {
    asio::co_spawn(io, control.pause_for(std::nullopt),
                   [](std::exception_ptr error, domain::Pause) {
                     if (error) ADD_FAILURE() << runtime::describe(error);
                   });
  };
  run_to_end(io, control.expire_pause());
  // run_to_end leaves io stopped; restarting lets the queued pause finish, and stopped() then
  // shows no work remained within the 20 s bound.
  io.restart();
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(io.stopped());
  // Both memory and the store hold the operator's pause, so the expiry did not overwrite it.
  EXPECT_EQ(control.pause_state(), (domain::Pause{true, std::nullopt}));
  EXPECT_EQ(store->stored(), (domain::Pause{true, std::nullopt}));
}

TEST(PauseUntil, EndIsNowPlusTheLengthAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t now;
    std::optional<std::chrono::seconds> length;
    std::optional<std::int64_t> until;
  };
  // Saturation examples: kMax - 10 + 10 is exactly kMax; + 11 would overflow and is held at kMax;
  // 1 + kMax also clamps. No length means no end.
  const std::vector<Case> cases{
      {1'700'000'000, std::nullopt, std::nullopt},
      {1'700'000'000, std::chrono::seconds(0), 1'700'000'000},
      {1'700'000'000, std::chrono::minutes(15), 1'700'000'900},
      {kMax - 10, std::chrono::seconds(10), kMax},
      {kMax - 10, std::chrono::seconds(11), kMax},
      {1, std::chrono::seconds(kMax), kMax},
  };
  for (const auto& c : cases) {
    const auto pause = pause_until(c.now, c.length);
    // Every result is a pause; only its end varies.
    EXPECT_TRUE(pause.paused);
    EXPECT_EQ(pause.until_unix, c.until) << c.now << " + " << (c.length ? c.length->count() : -1);
  }
}

TEST_F(ControlState, ReconnectRequestIsStoredOnceAndRetryIsNot) {
  // Each flag starts at the opposite of its expected value, so a coroutine that never ran fails
  // the checks.
  bool reconnect_at_once = false;
  bool second_reconnect = true;
  bool stored_retry = true;
  control.request_reconnect();
  control.request_reconnect();
  control.retry_now();  // nobody waits: lost
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using asio::experimental::awaitable_operators::operator||;
        runtime::CancelToken never;
        auto first = control.reconnect_requested();
        // The token is never cancelled; the 10 s sleep only bounds the wait if the stored request
        // were missing.
        auto first_limit = runtime::sleep_for(std::chrono::seconds(10), never);
        auto got = co_await (std::move(first) || std::move(first_limit));
        // Index 0 means the signal finished before the timer.
        reconnect_at_once = got.index() == 0;
        // The two requests collapsed into one; neither signal holds anything now.
        auto second = control.reconnect_requested();
        // A short limit because this wait is expected to time out: the two requests left one
        // stored wake-up, already taken.
        auto second_limit = runtime::sleep_for(std::chrono::milliseconds(5), never);
        second_reconnect = (co_await (std::move(second) || std::move(second_limit))).index() == 0;
        auto retry = control.retry_requested();
        auto retry_limit = runtime::sleep_for(std::chrono::milliseconds(5), never);
        // retry_now() with no waiter is not stored, so this wait also times out.
        stored_retry = (co_await (std::move(retry) || std::move(retry_limit))).index() == 0;
      },
      [](std::exception_ptr error) {
        if (error) ADD_FAILURE() << runtime::describe(error);
      });
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(io.stopped());
  EXPECT_TRUE(reconnect_at_once);
  EXPECT_FALSE(second_reconnect);
  EXPECT_FALSE(stored_retry);
}

TEST_F(ControlState, StoredPauseIsTakenAtStartOnlyWhileInForce) {
  const std::int64_t now = clock->now_unix();
  struct Case {
    std::optional<domain::Pause> stored;
    domain::Pause initial;
  };
  // A stored pause is taken only while in force: paused with no end or an end after now. An end
  // equal to now is already over, and a stored record with paused false is ignored.
  const std::vector<Case> cases{
      {std::nullopt, {}},
      {domain::Pause{true, std::nullopt}, {true, std::nullopt}},
      {domain::Pause{true, now + 1}, {true, now + 1}},
      {domain::Pause{true, now}, {}},
      {domain::Pause{false, now + 60}, {}},
  };
  for (const auto& c : cases) {
    pause->set_stored(c.stored);
    // The pause is read while the Control is constructed, so a fresh one per case sees that case's
    // file.
    Control fresh{pause, clock, pool.get_executor()};
    EXPECT_EQ(fresh.pause_state(), c.initial);
    EXPECT_EQ(pause->stored(), c.stored) << "the file is not touched at start";
  }
}

// A pass's control state starts from the pause an earlier pass is still saving on the shared
// lane: the read waits its turn there instead of racing the write.
TEST(ControlPause, StartingReadWaitsForTheSaveAlreadyOnTheLane) {
  runtime::testing::IoWithPool lanes;
  asio::io_context& io = lanes.io;
  asio::thread_pool& pool = lanes.pool;
  auto clock = std::make_shared<FakeClock>(1'700'000'000);
  auto store = std::make_shared<FakePauseStore>();
  // One disk lane over the pool, shared by both Controls. The two-argument constructor takes this
  // lane instead of a store and executor.
  auto lane = std::make_shared<PauseDisk>(store, pool.get_executor());
  Control earlier{lane, clock};

  std::promise<std::thread::id> save_started;
  std::promise<void> release_save;
  auto released = release_save.get_future().share();
  std::atomic<bool> saving{false};
  std::thread::id load_thread;
  bool loaded_while_saving = false;
  // The save blocks the lane thread until the test releases it, and flags `saving` while it is
  // held.
  store->on_save = [&](const domain::Pause&) {
    saving = true;
    save_started.set_value(std::this_thread::get_id());
    released.wait();
    saving = false;
  };
  // The load records which thread ran it and whether a save was in progress at that moment.
  store->on_load = [&] {
    load_thread = std::this_thread::get_id();
    loaded_while_saving = saving;
  };

  // Starts the earlier pass's save and waits up to 30 s until it is blocked inside the store,
  // capturing the lane thread.
  asio::co_spawn(io, earlier.pause_for(std::nullopt), asio::detached);
  std::thread io_thread([&] { io.run(); });
  auto started = save_started.get_future();
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::thread::id lane_thread = started.get();

  // The next Control is built on another thread because its constructor waits for the load, which
  // must queue behind the blocked save.
  auto next_pass =
      std::async(std::launch::async, [&] { return std::make_unique<Control>(lane, clock); });
  // Only after release can the save finish and the queued load run.
  release_save.set_value();
  ASSERT_EQ(next_pass.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto later = next_pass.get();
  // io.run() returns once the pause_for coroutine has finished and no work is left.
  io_thread.join();

  // Same thread, not during the save, and the load sees the open-ended pause just written.
  EXPECT_EQ(load_thread, lane_thread);
  EXPECT_FALSE(loaded_while_saving);
  EXPECT_EQ(later->pause_state(), (domain::Pause{true, std::nullopt}));
}

}  // namespace
}  // namespace ovra::application::testing
