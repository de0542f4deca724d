// The run loop's own waits, on agents built on fakes and a manual clock: the pause before the
// pass that follows a failed task, and the wait for the control socket's server.

#include "ovra/presentation/run/run_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fake_api_client.hpp"
#include "fake_clock.hpp"
#include "fake_history_store.hpp"
#include "fake_pause_store.hpp"
#include "fake_printing.hpp"
#include "fake_queue_store.hpp"
#include "fake_updater.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/testing/io_with_pool.hpp"
#include "ovra/runtime/testing/manual_clock.hpp"

namespace ovra::presentation {
namespace {

namespace asio = boost::asio;
using application::testing::FakeApiClient;
using application::testing::FakeClock;
using application::testing::FakeHistoryStore;
using application::testing::FakePauseStore;
using application::testing::FakePrinterSource;
using application::testing::FakePrintOutputs;
using application::testing::FakeQueueStore;
using application::testing::FakeUpdater;
using namespace std::chrono_literals;

asio::awaitable<void> failing_transport() {
  throw std::runtime_error("estouro na conversão");
  co_return;
}

// A control socket's server that does not watch the pass's token.
asio::awaitable<void> stuck_server(runtime::CancelToken released) { co_await released.cancelled(); }

asio::awaitable<void> no_server() { co_return; }

// The pass from `build`, with a stop that arrives as it is being built.
asio::awaitable<std::expected<RuntimeContext, std::string>> stopped_while_built(
    asio::awaitable<std::expected<RuntimeContext, std::string>> build, runtime::CancelToken stop) {
  auto built = co_await std::move(build);
  stop.cancel();
  co_return built;
}

class RunLoopTimes : public ::testing::Test {
 protected:
  RunLoopTimes() { runtime::set_blocking_pool(lanes_.io, lanes_.pool); }
  ~RunLoopTimes() override { released_.cancel(); }

  // Each pass a new agent on the same fakes; its transport fails at once when `fail` is set.
  AgentEntry entry(bool fail) {
    return [this, fail](infrastructure::LoadedConfig loaded, runtime::CancelToken token)
               -> asio::awaitable<std::expected<RuntimeContext, std::string>> {
      ++passes_;
      application::AgentPorts ports{std::make_shared<FakeClock>(),
                                    std::make_shared<FakeQueueStore>(),
                                    std::make_shared<FakeHistoryStore>(),
                                    std::make_shared<FakePrinterSource>(),
                                    std::make_shared<FakePrintOutputs>(),
                                    std::make_shared<FakeApiClient>(),
                                    std::make_shared<FakeUpdater>(),
                                    std::make_shared<FakePauseStore>(),
                                    clock_};
      RuntimeContext context;
      context.loaded = std::move(loaded);
      context.agent = application::build_agent(
          std::move(ports), application::AgentSettings{}, std::move(token),
          std::make_shared<application::InFlightPrints>(), lanes_.pool.get_executor());
      if (fail) {
        context.tasks.transport = [](application::ReportReceiver,
                                     runtime::WatchReceiver<application::PrinterList>) {
          return failing_transport();
        };
      }
      co_return context;
    };
  }

  RunLoopHooks hooks() {
    RunLoopHooks hooks;
    hooks.reload = [](const std::optional<std::filesystem::path>&)
        -> std::expected<infrastructure::LoadedConfig, std::string> {
      return infrastructure::LoadedConfig{};
    };
    hooks.failed_task_restart_delay = 5s;
    hooks.pipe_join_limit = 7s;
    return hooks;
  }

  std::future<RunResult> start(AgentEntry entry, RunLoopHooks hooks) {
    return asio::co_spawn(lanes_.io,
                          run_agent_loop(infrastructure::LoadedConfig{}, std::move(entry),
                                         shutdown_, std::move(hooks)),
                          asio::use_future);
  }

  // Runs the io_context until `done` holds; the limit only turns a hang into a failure.
  template <class F>
  void run_until(F done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "still waiting after 20 s";
      lanes_.io.restart();
      lanes_.io.run_one_for(20ms);
    }
  }
  // The earliest wait on the clock ends `d` from now.
  bool pausing(std::chrono::steady_clock::duration d) const {
    return clock_->next_deadline() == clock_->steady_now() + d;
  }
  static bool ready(std::future<RunResult>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }

  runtime::testing::IoWithPool lanes_;
  std::shared_ptr<runtime::testing::ManualClock> clock_ =
      std::make_shared<runtime::testing::ManualClock>(lanes_.io);
  runtime::CancelToken shutdown_;
  runtime::CancelToken released_;
  int passes_ = 0;
};

// The pass after one that lost a task starts exactly the restart delay later, each time; a
// shutdown during the pause ends the loop.
TEST_F(RunLoopTimes, APassThatLostATaskIsFollowedByTheNextOneAfterTheDelay) {
  auto loop = start(entry(true), hooks());
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    // The pass has ended (its scanner's period no longer waits): only the pause is left.
    run_until([&] { return passes_ == pass && clock_->waiting() == 1 && pausing(5s); });
    clock_->advance(5s - 1ms);
    EXPECT_EQ(passes_, pass);
    EXPECT_TRUE(pausing(1ms));
    clock_->advance(1ms);
    // The reload reads off the io thread: the pass starts once it is back.
    run_until([&] { return passes_ == pass + 1; });
  }
  run_until([&] { return passes_ == 3 && clock_->waiting() == 1 && pausing(5s); });
  shutdown_.cancel();
  run_until([&] { return ready(loop); });
  EXPECT_TRUE(loop.get().has_value());
  EXPECT_EQ(passes_, 3);
}

// The configuration file is read again off the io thread, which a slow disk would otherwise hold
// up along with every connection the process serves.
TEST_F(RunLoopTimes, TheReloadAtARestartRunsOffTheIoThread) {
  auto hooks = this->hooks();
  auto on_io = std::make_shared<std::vector<bool>>();
  hooks.reload = [on_io, io = lanes_.io.get_executor()](const std::optional<std::filesystem::path>&)
      -> std::expected<infrastructure::LoadedConfig, std::string> {
    on_io->push_back(io.running_in_this_thread());
    return infrastructure::LoadedConfig{};
  };
  auto loop = start(entry(true), std::move(hooks));
  run_until([&] { return passes_ == 1 && clock_->waiting() == 1 && pausing(5s); });
  clock_->advance(5s);
  run_until([&] { return passes_ == 2; });
  shutdown_.cancel();
  run_until([&] { return ready(loop); });
  EXPECT_TRUE(loop.get().has_value());
  EXPECT_EQ(*on_io, std::vector<bool>{false});
}

// A stop that arrives while the next pass is being made (its configuration read again off the io
// thread, its folder and stores prepared) ends the loop there: starting that pass would serve the
// socket again and list the printers after the stop was asked for.
TEST_F(RunLoopTimes, AStopWhileTheNextPassIsMadeEndsTheLoopBeforeThatPassStarts) {
  for (const bool while_reading : {true, false}) {
    SCOPED_TRACE(while_reading ? "while the configuration is read" : "while the pass is built");
    shutdown_ = runtime::CancelToken();
    passes_ = 0;
    auto hooks = this->hooks();
    auto served = std::make_shared<int>(0);
    hooks.serve_pipe = [served](RuntimeContext) {
      ++*served;
      return no_server();
    };
    AgentEntry entry = this->entry(true);
    if (while_reading) {
      hooks.reload = [stop = shutdown_](const std::optional<std::filesystem::path>&)
          -> std::expected<infrastructure::LoadedConfig, std::string> {
        stop.cancel();
        return infrastructure::LoadedConfig{};
      };
    } else {
      entry = [this, first = std::move(entry)](infrastructure::LoadedConfig loaded,
                                               runtime::CancelToken token) {
        auto build = first(std::move(loaded), std::move(token));
        if (passes_ == 0) return build;
        return stopped_while_built(std::move(build), shutdown_);
      };
    }
    auto loop = start(std::move(entry), std::move(hooks));
    run_until([&] { return passes_ == 1 && clock_->waiting() == 1 && pausing(5s); });
    clock_->advance(5s);
    run_until([&] { return ready(loop); });
    EXPECT_TRUE(loop.get().has_value());
    EXPECT_EQ(passes_, 2);
    EXPECT_EQ(*served, 1);
  }
}

// A server that does not end with its pass is waited for up to the join limit, no longer.
TEST_F(RunLoopTimes, APassWaitsForItsControlSocketsServerUpToTheLimit) {
  auto hooks = this->hooks();
  hooks.serve_pipe = [released = released_](RuntimeContext) { return stuck_server(released); };
  auto loop = start(entry(false), std::move(hooks));
  run_until([&] { return passes_ == 1 && clock_->waiting() > 0; });  // the scanner's period
  shutdown_.cancel();
  // The agent has joined its tasks; only the wait for the server is left on the clock.
  run_until([&] { return clock_->waiting() == 1 && pausing(7s); });
  clock_->advance(7s - 1ms);
  EXPECT_FALSE(ready(loop));
  clock_->advance(1ms);
  EXPECT_TRUE(ready(loop));
  EXPECT_TRUE(loop.get().has_value());
  EXPECT_EQ(passes_, 1);
}

}  // namespace
}  // namespace ovra::presentation
