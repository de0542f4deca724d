// The run loop in process on the real composition root, against the test cloud: the checks of
// the configuration before anything is made, and a restart asked for through the pass's context.

#include "ovra/presentation/run/run_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "agent/composition.hpp"
#include "agent_env.hpp"
#include "child_process.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"
#include "ovra/runtime/runtime.hpp"
#include "ovra/runtime/testing/capture_logs.hpp"

namespace ovra::testing {
namespace {

namespace asio = boost::asio;
using infrastructure::LoadedConfig;
using infrastructure::testing::LoopbackPrinter;
using infrastructure::testing::TempDir;
using namespace std::chrono_literals;

class RunLoop : public ::testing::Test {
 protected:
  RunLoop() {
    isolate_environment(dir_.path());
    settings_.backoff_initial = 50ms;
  }
  ~RunLoop() override {
    composition_.shutdown();
    rt_.shutdown();
  }

  std::filesystem::path config_path() const { return dir_.path() / "config.toml"; }
  std::filesystem::path data() const { return dir_.path() / "data"; }

  LoadedConfig load() {
    auto loaded = infrastructure::config_load(config_path());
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

  TempDir dir_;
  TestCloud cloud_;
  runtime::Runtime rt_;
  agent::CompositionSettings settings_ = agent::default_composition_settings();
  agent::Composition composition_{settings_, rt_.executor(), rt_.blocking_pool().get_executor()};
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
    auto built = composition_.build_agent(loaded, runtime::CancelToken());
    ASSERT_FALSE(built.has_value()) << c.api_url;
    EXPECT_THAT(built.error(), ::testing::HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(data())) << c.api_url;
  }
}

TEST_F(RunLoop, EachPassIsANewAgentOnTheSameStoresInAFolderTheAgentMadeFirst) {
  put_file(config_path(), station_config(cloud_, dir_.path(), "Balcão", {}));
  auto first = composition_.build_agent(load(), runtime::CancelToken());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_TRUE(std::filesystem::exists(data() / ".ovra-data-dir"));
  EXPECT_EQ(std::filesystem::status(data()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_directory(data() / "queue"));
  auto second = composition_.build_agent(load(), runtime::CancelToken());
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
  rt_.start();

  std::mutex mutex;
  std::vector<presentation::RuntimeContext> contexts;
  presentation::AgentEntry entry = [&](LoadedConfig loaded, runtime::CancelToken token) {
    auto built = composition_.build_agent(std::move(loaded), std::move(token));
    std::lock_guard lock(mutex);
    if (built) contexts.push_back(*built);
    return built;
  };
  auto context = [&](std::size_t index) {
    std::lock_guard lock(mutex);
    return contexts.at(index);
  };
  runtime::CancelToken shutdown;
  auto loop = asio::co_spawn(
      rt_.executor(),
      presentation::run_agent_loop(load(), entry, shutdown, presentation::default_run_loop_hooks()),
      asio::use_future);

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

  EXPECT_TRUE(wait_for_folder(
      data() / "queue", [&] { return infrastructure::queue_pending_count(data() / "queue") == 0; },
      kLimit));
  shutdown.cancel();
  ASSERT_EQ(loop.wait_for(kLimit), std::future_status::ready);
  const auto ended = loop.get();
  EXPECT_TRUE(ended.has_value()) << ended.error();
  ASSERT_EQ(contexts.size(), 2u);
  EXPECT_TRUE(contexts[0].restart->load());
  EXPECT_FALSE(contexts[1].restart->load());
  EXPECT_EQ(contexts[1].loaded.config.station_name, "Balcão B");
  EXPECT_EQ(registrations("Balcão A"), 1u);
  EXPECT_NE(logs.find(log::Level::info, "reiniciando com a nova configuração"), nullptr);
  for (const char* id : {"j1", "j2", "j3"}) EXPECT_EQ(cloud_.report_count(id), 1u) << id;
}

TEST_F(RunLoop, TheServicesUpdateNoticeMakesTheRunningAgentAskForAnOffer) {
  put_file(config_path(), station_config(cloud_, dir_.path(), "Balcão", {}));
  agent::CompositionSettings settings = settings_;
  settings.app_update.dpkg_query = dir_.path() / "no-dpkg-query";  // no desktop package here
  agent::Composition composition{settings, rt_.executor(), rt_.blocking_pool().get_executor()};
  rt_.start();
  runtime::CancelToken shutdown;
  auto loop = asio::co_spawn(rt_.executor(),
                             presentation::run_agent_loop(load(), composition.entry(), shutdown,
                                                          presentation::default_run_loop_hooks()),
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
