// The composition root across passes: what it makes once per process and what it shares
// between passes on one data folder.

#include "agent/composition.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <memory>

#include "agent_env.hpp"
#include "ovra/application/ports/pause_store.hpp"
#include "ovra/application/use_cases/in_flight_prints.hpp"
#include "ovra/domain/history.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"
#include "ovra/runtime/runtime.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "production_root.hpp"

namespace ovra::testing {
namespace {

namespace fs = std::filesystem;
using infrastructure::LoadedConfig;
using infrastructure::testing::TempDir;

class CompositionPasses : public ::testing::Test {
 protected:
  CompositionPasses() {
    isolate_environment(dir_.path());
    rt_.start();
  }
  ~CompositionPasses() override {
    composition_.shutdown();
    rt_.shutdown();
  }

  LoadedConfig config_on(const fs::path& data_dir) const {
    LoadedConfig loaded;
    loaded.config.station_token = "ovstn_test";
    loaded.config.api_url = "http://127.0.0.1:9";
    loaded.config.data_dir = data_dir;
    return loaded;
  }

  TempDir dir_;
  runtime::Runtime rt_;
  agent::Composition composition_{production_composition_settings(), rt_.executor(),
                                  rt_.blocking_pool().get_executor()};
};

TEST_F(CompositionPasses, OnlyTheFirstPassLocksTheDataFolderDown) {
  const fs::path data = dir_.path() / "data";
  ASSERT_TRUE(build_pass(composition_, rt_, config_on(data)));
  ASSERT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);

  // What a later pass must leave alone: the lock-down would re-mode the folder and remove the
  // link under a print that the earlier pass left running.
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directory(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", data / "link");
  auto second = build_pass(composition_, rt_, config_on(data));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(fs::is_symlink(data / "link"));

  // A restart onto a new folder still gets one the agent made.
  const fs::path moved = dir_.path() / "moved";
  ASSERT_TRUE(build_pass(composition_, rt_, config_on(moved)));
  EXPECT_TRUE(fs::is_directory(moved / "queue"));
}

// A later pass leaves the queue's temporary files alone: one may be the save of an outcome that
// an earlier pass's print is still writing, and taking it would print the job again.
TEST_F(CompositionPasses, ALaterPassLeavesTheQueuesTemporaryFilesAlone) {
  const fs::path data = dir_.path() / "data";
  ASSERT_TRUE(build_pass(composition_, rt_, config_on(data)));
  const fs::path saving = data / "queue" / ".job-1.json.2e.tmp";
  put_file(saving, "{}");
  auto second = build_pass(composition_, rt_, config_on(data));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(fs::exists(saving));
}

// Each pass tells the spooler attempts which queued jobs may have spooler jobs of an earlier
// run: those waiting for their outcome, and failed ones (offered again, they look for the last
// spooler job, which may have printed). A printed or a new job skips the spooler's history.
TEST_F(CompositionPasses, EachPassNamesTheJobsThatMayHaveSpoolerJobsOfAnEarlierRun) {
  const fs::path data = dir_.path() / "data";
  auto settings = production_composition_settings();
  const auto attempts = settings.spooler_attempts;
  agent::Composition composition(settings, rt_.executor(), rt_.blocking_pool().get_executor());
  const auto queue_job = [&](const std::string& id, std::optional<domain::Outcome> outcome) {
    infrastructure::FileQueueStore queue(data / "queue");
    domain::Job job;
    job.id = id;
    job.printer_system_name = "Fila";
    job.content_url = "http://127.0.0.1:9/" + id;
    ASSERT_TRUE(queue.save({job, outcome ? 1u : 0u, "2026-01-02T03:04:05Z", std::move(outcome)}));
  };
  ASSERT_TRUE(build_pass(composition, rt_, config_on(data)));  // makes `data`
  queue_job("waiting", std::nullopt);
  queue_job("failed", domain::OutcomeFailed{{domain::ErrorCode::SpoolerError, "x"}, true});
  queue_job("printed", domain::OutcomeDone{});
  ASSERT_TRUE(build_pass(composition, rt_, config_on(data)));
  for (const auto& [id, may] :
       {std::pair{"waiting", true}, {"failed", true}, {"printed", false}, {"new", false}}) {
    EXPECT_EQ(attempts->may_have_earlier(id), may) << id;
  }

  // The next pass: the waiting job printed meanwhile, and another one came in and waits.
  queue_job("waiting", domain::OutcomeDone{});
  queue_job("next", std::nullopt);
  ASSERT_TRUE(build_pass(composition, rt_, config_on(data)));
  for (const auto& [id, may] : {std::pair{"waiting", false}, {"next", true}, {"failed", true}}) {
    EXPECT_EQ(attempts->may_have_earlier(id), may) << id;
  }
}

// A failed or cancelled job leaves the queue once its report is delivered; after a restart only
// the history still tells it ended unprinted, and offered again it looks for its last spooler
// job too. The newest line of a job counts, a damaged line hides no other, and a history that
// cannot be read leaves every job looking.
TEST_F(CompositionPasses, JobsTheHistoryTellsEndedUnprintedMayHaveSpoolerJobsAfterARestart) {
  const fs::path data = dir_.path() / "data";
  ASSERT_TRUE(build_pass(composition_, rt_, config_on(data)));  // makes `data`
  const auto line = [&](const std::string& id, domain::HistoryOutcome outcome) {
    domain::Job job;
    job.id = id;
    job.printer_system_name = "Fila";
    return domain::history_entry_line(
               domain::new_history_entry(job, outcome, 3, "2026-01-02T03:04:05Z", "x")) +
           "\n";
  };
  using enum domain::HistoryOutcome;
  put_file(data / "history.jsonl",
           line("failed", Failed) + line("canceled", Canceled) + "\xff{\"job_id\": \"broken\"\n" +
               line("discarded", Discarded) + line("printed", Done) + line("reprinted", Failed) +
               line("reprinted", Done) + "{\"job_id\": \"half");
  const auto restarted = [&] {
    auto settings = production_composition_settings();
    agent::Composition composition(settings, rt_.executor(), rt_.blocking_pool().get_executor());
    EXPECT_TRUE(build_pass(composition, rt_, config_on(data)));
    return settings.spooler_attempts;
  };
  const auto attempts = restarted();
  for (const auto& [id, may] : {std::pair{"failed", true},
                                {"canceled", true},
                                {"discarded", true},
                                {"printed", false},
                                {"reprinted", false},
                                {"new", false}}) {
    EXPECT_EQ(attempts->may_have_earlier(id), may) << id;
  }

  fs::remove(data / "history.jsonl");
  fs::create_directory(data / "history.jsonl");  // read fails
  log::testing::CaptureLogs logs;
  const auto unknown = restarted();
  EXPECT_TRUE(unknown->may_have_earlier("new"));
  EXPECT_NE(logs.find(log::Level::warn,
                      "falha ao ler o histórico; todo trabalho procura os anteriores no spooler"),
            nullptr);
}

// A pass waits for a disk lane that an earlier pass is still writing on (held shut here), and the
// io thread goes on serving meanwhile: it is the one thread of every connection and timer. The
// pause that write saves is the one the pass starts with.
TEST_F(CompositionPasses, ABuildWaitingForADiskLaneLeavesTheIoThreadServing) {
  // Two pool threads, one of them taken by the held lane: the folder's work runs on the other,
  // and what is posted to the pool after it runs once the build has gone on towards the lane.
  runtime::Runtime rt(2);
  rt.start();
  agent::Composition composition{production_composition_settings(), rt.executor(),
                                 rt.blocking_pool().get_executor()};
  const fs::path data = dir_.path() / "data";
  auto lanes = composition.stores_for(data);
  ASSERT_TRUE(lanes) << lanes.error();
  auto holding = std::make_shared<std::promise<void>>();
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto held = boost::asio::co_spawn(
      rt.executor(), lanes->pause->run([holding, opened](application::PauseStore& store) {
        holding->set_value();
        opened.wait();
        return store.save(domain::Pause{true, std::nullopt}).has_value();
      }),
      boost::asio::use_future);
  ASSERT_EQ(holding->get_future().wait_for(kLimit), std::future_status::ready);

  auto built = boost::asio::co_spawn(
      rt.executor(), composition.build_agent(config_on(data), runtime::CancelToken()),
      boost::asio::use_future);
  // Runs on the io thread after the build's first step, which put the folder's work on the pool;
  // the probe it sends through the pool comes back to the io thread after the build resumed.
  auto served = std::make_shared<std::promise<void>>();
  boost::asio::post(
      rt.executor(), [served, io = rt.executor(), pool = rt.blocking_pool().get_executor()] {
        boost::asio::post(
            pool, [served, io] { boost::asio::post(io, [served] { served->set_value(); }); });
      });
  const bool io_served = served->get_future().wait_for(kLimit) == std::future_status::ready;
  const bool built_early = built.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  gate.set_value();
  EXPECT_TRUE(io_served);
  EXPECT_FALSE(built_early);
  EXPECT_TRUE(held.get());
  auto context = built.get();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->agent->control()->pause_state(), (domain::Pause{true, std::nullopt}));
  composition.shutdown();
  rt.shutdown();
}

TEST_F(CompositionPasses, OneSetOfLanesPerFolderHoweverItIsSpelledAndWhateverCameBetween) {
  const fs::path data = dir_.path() / "data";
  const fs::path other = dir_.path() / "other";
  auto first = composition_.stores_for(data);
  ASSERT_TRUE(first) << first.error();
  fs::create_directory_symlink(data, dir_.path() / "alias");

  struct Spelling {
    fs::path folder;
    bool same_as_first;
  };
  const std::vector<Spelling> passes = {
      {other, false},
      {data, true},
      {dir_.path() / "." / "data" / "", true},
      {dir_.path() / "other" / ".." / "data", true},
      {dir_.path() / "alias", true},
  };
  for (const auto& pass : passes) {
    auto lanes = composition_.stores_for(pass.folder);
    ASSERT_TRUE(lanes) << pass.folder << ": " << lanes.error();
    EXPECT_EQ(lanes->queue == first->queue, pass.same_as_first) << pass.folder;
    EXPECT_EQ(lanes->history == first->history, pass.same_as_first) << pass.folder;
    EXPECT_EQ(lanes->pause == first->pause, pass.same_as_first) << pass.folder;
  }
  EXPECT_TRUE(fs::is_directory(other / "queue"));
  EXPECT_NE(composition_.stores_for(other)->queue, first->queue);
}

// A pass handed an agent that has already run ends the loop with an error instead of counting
// as a clean pass (which, with the restart flag still set, would pass again and again).
TEST_F(CompositionPasses, AnAgentRunASecondTimeEndsTheLoopWithAlreadyRunning) {
  auto built = build_pass(composition_, rt_, config_on(dir_.path() / "data"));
  ASSERT_TRUE(built) << built.error();
  const presentation::RuntimeContext context = *built;
  presentation::request_restart(context);  // the first pass ends at once, asking for another
  int passes = 0;
  presentation::AgentEntry entry = [&](LoadedConfig, runtime::CancelToken)
      -> boost::asio::awaitable<std::expected<presentation::RuntimeContext, std::string>> {
    if (++passes > 3) co_return std::unexpected(std::string("too many passes"));
    co_return context;
  };
  presentation::RunLoopHooks hooks;
  hooks.reload = [&](const std::optional<fs::path>&) -> std::expected<LoadedConfig, std::string> {
    return context.loaded;
  };
  auto loop = boost::asio::co_spawn(
      rt_.executor(),
      presentation::run_agent_loop(context.loaded, entry, runtime::CancelToken(), hooks),
      boost::asio::use_future);
  ASSERT_EQ(loop.wait_for(kLimit), std::future_status::ready);
  const auto ended = loop.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "agente já em execução");
  EXPECT_EQ(passes, 2);
}

// A stop that gives up on a print still under way (a second request, or the wait's limit) ends
// the process itself, since the rest of the stop would join the print's thread without a limit;
// the error that ended the loop is logged first, as the host would have logged it.
TEST_F(CompositionPasses, AStopThatGivesUpOnAPrintEndsTheProcessAfterLoggingTheError) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool printing;
    bool hurried;
    milliseconds limit;
    bool ends_process;
  };
  const Case cases[] = {
      {"second request", true, true, std::chrono::hours(1), true},
      {"wait's limit", true, false, milliseconds(1), true},
      {"no print under way", false, true, milliseconds(1), false},
  };
  for (const auto& c : cases) {
    log::testing::CaptureLogs logs;
    auto prints = std::make_shared<application::InFlightPrints>();
    if (c.printing) prints->enter();
    std::optional<int> ended_with;
    auto settings = production_composition_settings();
    settings.abandon_print = [&](int status) { ended_with = status; };
    settings.print_wait_limit = c.limit;
    settings.in_flight = prints;
    runtime::CancelToken hurry;
    if (c.hurried) hurry.cancel();
    LoadedConfig invalid = config_on(dir_.path() / "data");
    invalid.config.station_token.clear();
    auto run = boost::asio::co_spawn(rt_.executor(),
                                     agent::run_agent(std::move(invalid), runtime::CancelToken(),
                                                      std::move(settings), {}, hurry),
                                     boost::asio::use_future);
    ASSERT_EQ(run.wait_for(kLimit), std::future_status::ready) << c.name;
    const auto result = run.get();
    ASSERT_FALSE(result.has_value()) << c.name;
    const auto* logged = logs.find(log::Level::error, "o agente encerrou com erro");
    if (c.ends_process) {
      EXPECT_EQ(ended_with, 1) << c.name;
      ASSERT_NE(logged, nullptr) << c.name;
      EXPECT_EQ(logged->field("error"), result.error()) << c.name;
    } else {
      EXPECT_FALSE(ended_with.has_value()) << c.name;
      EXPECT_EQ(logged, nullptr) << c.name << ": the host logs it";
    }
    if (c.printing) prints->leave();
  }
}

}  // namespace
}  // namespace ovra::testing
