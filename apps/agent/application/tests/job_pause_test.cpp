// The worker under a pause: arrival order, retries that go on, the pause's end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <limits>

#include "agent_harness.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::application::testing {
namespace {

using nlohmann::json;

// Adds nothing to AgentHarness; each test here drives its io, clock, pause store and outputs fakes
// directly through the harness helpers.
class JobPause : public AgentHarness {};

// The worker starts nothing while paused, keeps arrival order, and starts at the pause's end.
TEST_F(JobPause, PausedWorkerStartsJobsInArrivalOrderWhenThePauseEnds) {
  struct Case {
    const char* name;
    // A set length gives a pause that the clock ends after that many seconds; nullopt gives one
    // with no end, which only resume_printing lifts.
    std::optional<std::chrono::seconds> length;
    std::array<const char*, 3> jobs;  // new ids each case: a printed job is not taken again
  };
  for (const Case c : {Case{"ends by its clock", std::chrono::seconds(60), {"a", "b", "c"}},
                       Case{"without end, resumed", std::nullopt, {"d", "e", "f"}}}) {
    SCOPED_TRACE(c.name);
    std::vector<AgentEvent> seen;
    // Both cases share one io context, and the earlier case's run left it stopped; without restart
    // the second run would not execute its coroutine.
    io.restart();
    run([&]() -> asio::awaitable<void> {
      auto pass = new_pass();
      co_await start(pass);
      co_await pass.control().pause_for(c.length);
      for (const char* id : c.jobs) {
        co_await pass.receive(make_job(id));
        // Waiting for each job.received makes sure all three jobs are taken while the pause holds,
        // so their later starts show the worker held them.
        co_await pass.next_event(events::kJobReceived);
      }
      if (c.length) {
        // Advancing by the full length, for example 60 s, puts the clock exactly at the pause's
        // end, and the expected order shows that this counts as ended.
        clock->advance(c.length->count());  // the worker lifts it on its next look
      } else {
        co_await pass.control().resume_printing();
      }
      // One report per job, so all three have finished before the pass stops.
      co_await pass.wait_reports(3);
      co_await pass.stop();
      pass.drain();
      seen = pass.seen;
    });
    // Only pause changes and job starts are kept. In the first case the expected order is paused,
    // resumed, a, b, c: no job starts between paused and resumed.
    std::vector<std::string> order;
    for (const auto& event : seen) {
      if (event.event == events::kPauseChanged) {
        order.push_back(event.data["paused"].get<bool>() ? "paused" : "resumed");
      }
      if (event.event == events::kJobStarted) order.push_back(event.data["job_id"]);
    }
    EXPECT_THAT(order, ElementsAre("paused", "resumed", c.jobs[0], c.jobs[1], c.jobs[2]));
    EXPECT_FALSE(pause->stored().has_value()) << "the lifted pause left the store";
  }
}

// A pause does not stop the remaining attempts of a job that has begun; the next one waits.
TEST_F(JobPause, PauseDuringRetryWaitLetsTheJobFinishAndHoldsTheNext) {
  // With an hour's delay, a's second attempt can only come from retry_now, not from the wait
  // running out.
  settings.retry_delay = std::chrono::hours(1);
  // Only one failure is scripted, so a's first attempt fails and the attempt after it prints.
  outputs->script(std::unexpected(print_error(ErrorCode::SpoolerError, "fila recusou")));
  std::vector<std::string> order;
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.receive(make_job("a"));
    co_await pass.receive(make_job("b"));
    co_await pass.next_event(events::kJobRetrying);
    // The pause begins while a is already in its retry wait.
    co_await pass.control().pause_for(std::nullopt);
    pass.control().retry_now();
    co_await pass.next_event(events::kJobDone);
    co_await pass.control().resume_printing();
    co_await pass.next_event(events::kJobDone);
    co_await pass.stop();
    for (const auto& event : pass.seen) {
      if (event.event == events::kPauseChanged) {
        order.push_back(event.data["paused"].get<bool>() ? "paused" : "resumed");
      }
      if (event.event == events::kJobStarted || event.event == events::kJobDone) {
        order.push_back(event.event + " " + event.data["job_id"].get<std::string>());
      }
    }
  });
  // a starts again and finishes between paused and resumed; b starts only after resumed.
  EXPECT_THAT(order, ElementsAre("job.started a", "paused", "job.started a", "job.done a",
                                 "resumed", "job.started b", "job.done b"));
}

// The pause ends at the largest int64 value, so an end-minus-now computation against a negative
// clock would exceed the range.
TEST_F(JobPause, PauseEndAtTheLargestTimeDoesNotOverflow) {
  run([&]() -> asio::awaitable<void> {
    auto pass = new_pass();
    co_await start(pass);
    co_await pass.control().set_pause(
        domain::Pause{true, std::numeric_limits<std::int64_t>::max()});
    // With now at -5, max minus -5 does not fit in an int64.
    clock->set(-5);
    co_await pass.receive(make_job("a"));
    co_await pass.next_event(events::kJobReceived);
    // The pause must still hold, with no wrap-around into an end that has passed.
    EXPECT_TRUE(pass.control().is_paused());
    co_await pass.control().resume_printing();
    co_await pass.next_event(events::kJobDone);
    co_await pass.stop();
  });
  // The job is printed exactly once, and only after resume_printing.
  EXPECT_EQ(outputs->calls().size(), 1u);
}

}  // namespace
}  // namespace ovra::application::testing
