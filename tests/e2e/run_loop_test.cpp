// The run loop in process on the real composition root, against the test cloud: the checks of
// the configuration before anything is made, and a restart asked for through the pass's context.

#include "ovra/presentation/run/run_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <stdexcept>

#include "agent/composition.hpp"
#include "agent_env.hpp"
#include "child_process.hpp"
#include "counting_printer.hpp"
#include "ovra/build_info.hpp"
#include "ovra/domain/job_json.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/history/file_history_store.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"
#include "ovra/runtime/runtime.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"
#include "production_root.hpp"

namespace ovra::testing {
namespace {

namespace asio = boost::asio;
using infrastructure::LoadedConfig;
using infrastructure::testing::LoopbackPrinter;
using infrastructure::testing::TempDir;
using namespace std::chrono_literals;

// The composition's settings with a short first back-off.
agent::CompositionSettings quick_settings() {
  auto settings = production_composition_settings();
  settings.backoff_initial = 50ms;
  return settings;
}

class RunLoop : public ::testing::Test {
 protected:
  RunLoop() {
    isolate_environment(dir_.path());
    rt_.start();
  }
  ~RunLoop() override {
    composition_.shutdown();
    rt_.shutdown();
  }

  std::filesystem::path config_path() const { return dir_.path() / "config.toml"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }

  LoadedConfig load() {
    auto loaded = load_config(config_path());
    if (!loaded) throw std::runtime_error(infrastructure::config_error_message(loaded.error()));
    return *loaded;
  }

  // Registrations that named this station.
  std::size_t registrations(std::string_view station_name) const {
    std::size_t count = 0;
    for (const auto& request : cloud_.requests_to("POST", "/agent/register")) {
      const auto body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_object() && body.value("station_name", "") == station_name) ++count;
    }
    return count;
  }

  // Starts the run loop on `composition` from the configuration file, on a running runtime;
  // every pass's context is kept.
  std::future<presentation::RunResult> start_loop(agent::Composition& composition,
                                                  runtime::CancelToken shutdown) {
    presentation::AgentEntry entry = [this, &composition](LoadedConfig loaded,
                                                          runtime::CancelToken token)
        -> asio::awaitable<std::expected<presentation::RuntimeContext, std::string>> {
      auto build = composition.build_agent(std::move(loaded), std::move(token));
      auto built = co_await std::move(build);
      std::lock_guard lock(contexts_mutex_);
      if (built) contexts_.push_back(*built);
      co_return built;
    };
    return asio::co_spawn(
        rt_.executor(),
        presentation::run_agent_loop(load(), std::move(entry), std::move(shutdown),
                                     production_run_loop_hooks()),
        asio::use_future);
  }
  // Once every entry has left the queue (all reported), stops the loop: it ends with success.
  void stop_once_drained(const runtime::CancelToken& shutdown,
                         std::future<presentation::RunResult>& loop) {
    EXPECT_TRUE(wait_for_folder(
        data() / "queue",
        [&] { return infrastructure::queue_pending_count(data() / "queue") == 0; }, kLimit));
    shutdown.cancel();
    ASSERT_EQ(loop.wait_for(kLimit), std::future_status::ready);
    const auto ended = loop.get();
    EXPECT_TRUE(ended.has_value()) << ended.error();
  }
  presentation::RuntimeContext context(std::size_t index) {
    std::lock_guard lock(contexts_mutex_);
    return contexts_.at(index);
  }
  std::vector<presentation::RuntimeContext> contexts() {
    std::lock_guard lock(contexts_mutex_);
    return contexts_;
  }

  TempDir dir_;
  TestCloud cloud_;
  runtime::Runtime rt_;
  // Read by composition_ as it is made, so set here.
  agent::CompositionSettings settings_ = quick_settings();
  agent::Composition composition_{settings_, rt_.executor(), rt_.blocking_pool().get_executor()};
  std::mutex contexts_mutex_;
  std::vector<presentation::RuntimeContext> contexts_;
};

TEST_F(RunLoop, AnInvalidConfigurationIsRefusedBeforeAnythingIsMade) {
  struct Case {
    std::string token;
    std::string api_url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" \t", "http://127.0.0.1:9",
       "station_token ausente (rode `ovra-agent pair`, ou use config.toml ou "
       "OVRA_STATION_TOKEN)"},
      {"ovstn_x", "ftp://127.0.0.1", "api_url inválida"},
  };
  for (const auto& c : cases) {
    LoadedConfig loaded;
    loaded.config.station_token = c.token;
    loaded.config.api_url = c.api_url;
    loaded.config.data_dir = data();
    auto built = build_pass(composition_, rt_, loaded);
    ASSERT_FALSE(built.has_value()) << c.api_url;
    EXPECT_THAT(built.error(), ::testing::HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(data())) << c.api_url;
  }
}

TEST_F(RunLoop, EachPassIsANewAgentOnTheSameStoresInAFolderTheAgentMadeFirst) {
  put_file(config_path(), station_config(cloud_, dir_.path(), "Balcão", {}));
  auto first = build_pass(composition_, rt_, load());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(std::filesystem::exists(data() / ".ovra-data-dir"));
  EXPECT_EQ(std::filesystem::status(data()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_directory(data() / "queue"));
  auto second = build_pass(composition_, rt_, load());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(first->agent, second->agent);
  EXPECT_NE(first->restart, second->restart);
  EXPECT_NE(first->api, second->api);
}

TEST_F(RunLoop, ARestartThroughTheContextRunsTheNextPassOnTheReloadedConfigurationLosingNothing) {
  LoopbackPrinter zebra;
  LoopbackPrinter added;
  put_file(config_path(),
           station_config(cloud_, dir_.path(), "Balcão A", {{"Zebra", zebra.port()}}));
  log::testing::CaptureLogs logs("info");
  runtime::CancelToken shutdown;
  auto loop = start_loop(composition_, shutdown);

  ASSERT_TRUE(cloud_.wait_until([&] { return registrations("Balcão A") == 1 && cloud_.ws_open(); },
                                kLimit));
  cloud_.push_job(cloud_job(cloud_, "j1", "Zebra", "^XA^FDantes^FS^XZ"));
  ASSERT_EQ(zebra.wait_for_jobs(1, kLimit).size(), 1u);
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("j1") == 1; }, kLimit));

  // A new name and a second printer, saved as the control socket does before it asks.
  put_file(config_path(), station_config(cloud_, dir_.path(), "Balcão B",
                                         {{"Zebra", zebra.port()}, {"Nova", added.port()}}));
  // The next pass gets no socket at first: a job sent while the passes change over reaches it
  // by polling when the ending pass did not take it.
  cloud_.set_upgrade(UpgradeMode::Refuse, 503);
  presentation::request_restart(context(0));
  cloud_.push_job(cloud_job(cloud_, "j2", "Zebra", "^XA^FDdurante^FS^XZ"));
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("j2") == 1; }, kLimit));
  cloud_.set_upgrade(UpgradeMode::Accept);
  ASSERT_TRUE(cloud_.wait_until([&] { return registrations("Balcão B") >= 1 && cloud_.ws_open(); },
                                kLimit));
  cloud_.push_job(cloud_job(cloud_, "j3", "Nova", "^XA^FDdepois^FS^XZ"));
  EXPECT_EQ(added.wait_for_jobs(1, kLimit), std::vector<std::string>{"^XA^FDdepois^FS^XZ"});
  EXPECT_EQ(zebra.wait_for_jobs(2, kLimit),
            (std::vector<std::string>{"^XA^FDantes^FS^XZ", "^XA^FDdurante^FS^XZ"}));
  ASSERT_TRUE(cloud_.wait_until(
      [&] { return cloud_.report_count("j2") == 1 && cloud_.report_count("j3") == 1; }, kLimit));

  stop_once_drained(shutdown, loop);
  const auto passes = contexts();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_TRUE(passes[0].restart->load());
  EXPECT_FALSE(passes[1].restart->load());
  EXPECT_EQ(passes[1].loaded.config.station_name, "Balcão B");
  EXPECT_EQ(registrations("Balcão A"), 1u);
  EXPECT_NE(logs.find(log::Level::info, "reiniciando com a nova configuração"), nullptr);
  for (const char* id : {"j1", "j2", "j3"}) EXPECT_EQ(cloud_.report_count(id), 1u) << id;
}

// The spooler attempts the root hands the composition are the ones its passes use: a pass keeps
// their releases in its data folder, and a job's saved outcome settles the release kept for it,
// whatever output printed the job. Settled elsewhere, the stale release would make a later
// attempt of that job skip its print.
TEST_F(RunLoop, ASavedOutcomeSettlesTheReleaseInTheAttemptsTheRootGave) {
  LoopbackPrinter zebra;
  put_file(config_path(), station_config(cloud_, dir_.path(), "Balcão", {{"Zebra", zebra.port()}}));
  const auto attempts = settings_.spooler_attempts;
  ASSERT_NE(attempts, nullptr);
  runtime::CancelToken shutdown;
  auto loop = start_loop(composition_, shutdown);
  ASSERT_TRUE(
      cloud_.wait_until([&] { return registrations("Balcão") == 1 && cloud_.ws_open(); }, kLimit));
  const auto kept = attempts->pdf_release_file("Zebra", "j1");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->parent_path(), data() / "spooler");
  // As an earlier attempt of j1 on this process's spooler would have left it.
  ASSERT_TRUE(attempts->record_release("Zebra", "j1", 7));
  ASSERT_TRUE(attempts->record_release("Zebra", "other", 8));

  cloud_.push_job(cloud_job(cloud_, "j1", "Zebra", "^XA^FDj1^FS^XZ"));
  ASSERT_EQ(zebra.wait_for_jobs(1, kLimit).size(), 1u);
  stop_once_drained(shutdown, loop);
  EXPECT_EQ(cloud_.report_count("j1"), 1u);
  EXPECT_EQ(attempts->recorded_release("Zebra", "j1"), std::nullopt);
  EXPECT_EQ(attempts->recorded_release("Zebra", "other"), 8);
}

// A restart asked for while a slow printer holds a label: the join of the ending pass gives up on
// the print, which runs on; the next pass neither prints the job again nor leaves it unreported.
TEST_F(RunLoop, ARestartMidPrintPrintsTheJobOnceAndReportsItOnce) {
  CountingPrinter zebra;
  put_file(config_path(),
           station_config(cloud_, dir_.path(), "Balcão A", {{"Zebra", zebra.port()}}));
  auto settings = settings_;
  settings.durations.join_limit = 1ms;
  agent::Composition composition(settings, rt_.executor(), rt_.blocking_pool().get_executor());
  runtime::CancelToken shutdown;
  auto loop = start_loop(composition, shutdown);
  ASSERT_TRUE(cloud_.wait_until([&] { return registrations("Balcão A") == 1 && cloud_.ws_open(); },
                                kLimit));
  zebra.hold();
  const std::string label = slow_label();
  cloud_.push_job(cloud_job(cloud_, "lento", "Zebra", label));
  ASSERT_TRUE(zebra.wait([](const auto&, std::size_t open) { return open > 0; }, kLimit));

  put_file(config_path(),
           station_config(cloud_, dir_.path(), "Balcão B", {{"Zebra", zebra.port()}}));
  presentation::request_restart(context(0));
  ASSERT_TRUE(cloud_.wait_until([&] { return registrations("Balcão B") == 1 && cloud_.ws_open(); },
                                kLimit));
  EXPECT_TRUE(zebra.printed().empty());
  zebra.release();
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.report_count("lento") == 1; }, kLimit));
  stop_once_drained(shutdown, loop);
  ASSERT_TRUE(zebra.settle(kLimit));

  const auto printed = zebra.printed();
  ASSERT_EQ(printed.size(), 1u) << "the next pass printed the label again";
  EXPECT_TRUE(printed[0] == label) << "the label arrived cut or changed";
  EXPECT_EQ(cloud_.report_count("lento"), 1u);
  EXPECT_EQ(cloud_.reports("lento").back(), "done");
  const auto history = infrastructure::read_history(data() / "history.jsonl");
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->at(0).outcome, domain::HistoryOutcome::Done);
}

// A queue folder an earlier version left, its files named as that version named them: every job
// is printed once and reported once, the finished one reported without a print, and a new job
// whose id that naming gave a file still in the folder is a job of its own.
TEST_F(RunLoop, AQueueFolderOfTheEarlierNamingReplaysEveryJobOnce) {
  CountingPrinter zebra;
  put_file(config_path(), station_config(cloud_, dir_.path(), "Balcão", {{"Zebra", zebra.port()}}));
  const auto queue = data() / "queue";
  std::filesystem::create_directories(queue);
  struct Earlier {
    std::string file;
    std::string id;
    std::string label;
    bool done = false;
  };
  const std::vector<Earlier> earlier = {
      {"j-1.json", "j-1", slow_label()},  // first: held at the printer while the rest waits
      {"x_y.json", "x y", "^XA^FDxy^FS^XZ", true},  // printed, its report not proven yet
      {"a__o.json", "ação", "^XA^FDacao^FS^XZ"},
      {"a_b.json", "a.b", "^XA^FDab^FS^XZ"},
  };
  int second = 0;
  for (const auto& e : earlier) {
    domain::Job job{e.id,      "Zebra", domain::JobFormat::Zpl, 1, cloud_.add_content(e.label),
                    "Etiqueta"};
    domain::QueuedJob entry{job, 0, "2026-01-01T00:00:0" + std::to_string(second++) + "Z",
                            std::nullopt};
    if (e.done) domain::mark_done(entry);
    put_file(queue / e.file, domain::write_queued_job(entry));
  }

  zebra.hold();
  runtime::CancelToken shutdown;
  auto loop = start_loop(composition_, shutdown);
  ASSERT_TRUE(zebra.wait([](const auto&, std::size_t open) { return open > 0; }, kLimit));
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.ws_open(); }, kLimit));
  const std::string fresh = "^XA^FDnovo^FS^XZ";
  cloud_.push_job(cloud_job(cloud_, "a_b", "Zebra", fresh));
  ASSERT_TRUE(cloud_.wait_until(
      [&] { return std::ranges::count(cloud_.reports("a_b"), std::string("ack")) == 1; }, kLimit));
  EXPECT_TRUE(std::filesystem::exists(queue / "a_b.json")) << "a.b left before a_b came";
  zebra.release();

  std::vector<std::string> ids{"a_b"};
  for (const auto& e : earlier) ids.push_back(e.id);
  ASSERT_TRUE(cloud_.wait_until(
      [&] {
        return std::ranges::all_of(ids,
                                   [&](const auto& id) { return cloud_.report_count(id) > 0; });
      },
      kLimit));
  stop_once_drained(shutdown, loop);
  ASSERT_TRUE(zebra.settle(kLimit));

  const auto printed = zebra.printed();
  EXPECT_EQ(printed.size(), 4u);
  for (const auto& label : {earlier[0].label, earlier[2].label, earlier[3].label, fresh}) {
    EXPECT_EQ(std::ranges::count(printed, label), 1) << label.substr(0, 20);
  }
  for (const auto& id : ids) {
    EXPECT_EQ(cloud_.report_count(id), 1u) << id;
    EXPECT_EQ(cloud_.reports(id).back(), "done") << id;
  }
}

// A hand-written interval far beyond what a change through the socket accepts: the agent polls
// at the longest accepted interval instead of losing its transport to an overflow.
TEST_F(RunLoop, AnIntervalBeyondTheLimitInTheFileStillPolls) {
  EXPECT_EQ(application::poll_interval_from_secs(10'000'000'000), std::chrono::hours(1));
  EXPECT_EQ(application::poll_interval_from_secs(0), std::chrono::seconds(1));
  std::string text = station_config(cloud_, dir_.path(), "Balcão", {});
  const std::string set = "poll_interval_secs = 1\n";
  text.replace(text.find(set), set.size(), "poll_interval_secs = 10000000000\n");
  put_file(config_path(), text);
  log::testing::CaptureLogs logs("warn");
  cloud_.set_upgrade(UpgradeMode::Refuse, 503);
  runtime::CancelToken shutdown;
  auto loop = start_loop(composition_, shutdown);
  EXPECT_TRUE(
      cloud_.wait_until([&] { return !cloud_.requests_to("GET", "/agent/jobs").empty(); }, kLimit));
  shutdown.cancel();
  ASSERT_EQ(loop.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(loop.get().has_value());
  EXPECT_EQ(contexts().size(), 1u);
  EXPECT_EQ(context(0).loaded.config.poll_interval_secs, 10'000'000'000u);
}

// A task that ends by an exception is logged and ends its pass; the next pass runs it again.
TEST_F(RunLoop, ATaskThatFailsIsLoggedAndThePassStartsAgain) {
  put_file(config_path(), station_config(cloud_, dir_.path(), "Balcão", {}));
  agent::log_task_failures();
  log::testing::CaptureLogs logs("warn");
  std::atomic<int> built = 0;
  presentation::AgentEntry entry = [&](LoadedConfig loaded, runtime::CancelToken token)
      -> asio::awaitable<std::expected<presentation::RuntimeContext, std::string>> {
    auto build = composition_.build_agent(std::move(loaded), std::move(token));
    auto context = co_await std::move(build);
    if (context && built++ == 0) {
      context->tasks.transport =
          [](application::ReportReceiver,
             runtime::WatchReceiver<application::PrinterList>) -> asio::awaitable<void> {
        throw std::runtime_error("estouro na conversão");
        co_return;
      };
    }
    co_return context;
  };
  runtime::CancelToken shutdown;
  auto hooks = production_run_loop_hooks();
  hooks.failed_task_restart_delay = 0ms;  // its length is stepped in the run loop's own tests
  auto loop =
      asio::co_spawn(rt_.executor(), presentation::run_agent_loop(load(), entry, shutdown, hooks),
                     asio::use_future);
  ASSERT_TRUE(cloud_.wait_until([&] { return cloud_.ws_open(); }, kLimit));
  EXPECT_EQ(built, 2);
  shutdown.cancel();
  ASSERT_EQ(loop.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(loop.get().has_value());
  const auto* failed = logs.find(log::Level::error, "tarefa terminou com falha");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->field("task"), "transport");
  EXPECT_EQ(failed->field("error"), "estouro na conversão");
  EXPECT_NE(logs.find(log::Level::warn, "tarefa do agente terminou com falha; reiniciando"),
            nullptr);
}

TEST_F(RunLoop, TheServicesUpdateNoticeMakesTheRunningAgentAskForAnOffer) {
  put_file(config_path(), station_config(cloud_, dir_.path(), "Balcão", {}));
  agent::CompositionSettings settings = settings_;
  settings.app_update.dpkg_query = dir_.path() / "no-dpkg-query";  // no desktop package here
  agent::Composition composition{settings, rt_.executor(), rt_.blocking_pool().get_executor()};
  runtime::CancelToken shutdown;
  auto loop = asio::co_spawn(rt_.executor(),
                             presentation::run_agent_loop(load(), composition.entry(), shutdown,
                                                          production_run_loop_hooks()),
                             asio::use_future);
  ASSERT_TRUE(
      cloud_.wait_until([&] { return registrations("Balcão") == 1 && cloud_.ws_open(); }, kLimit));
  // The first scheduled check is a minute away.
  EXPECT_TRUE(cloud_.requests_to("GET", "/agent/update").empty());
  cloud_.request_update_check();
  ASSERT_TRUE(cloud_.wait_until([&] { return !cloud_.requests_to("GET", "/agent/update").empty(); },
                                kLimit));
  EXPECT_EQ(cloud_.requests_to("GET", "/agent/update")[0].query,
            "version=0.3.15&platform=" + std::string(build::kPlatform) + "&os=linux");
  // Registered long since: the version's health mark for a helper that may be waiting for it.
  EXPECT_TRUE(wait_for_folder(
      data() / "updates", [&] { return std::filesystem::exists(data() / "updates/health.json"); },
      kLimit));
  shutdown.cancel();
  ASSERT_EQ(loop.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(loop.get().has_value());
  composition.shutdown();
}

}  // namespace
}  // namespace ovra::testing
