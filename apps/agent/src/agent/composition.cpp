#include "agent/composition.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

#include "ovra/application/services/transport.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/doctor/system_doctor.hpp"
#include "ovra/infrastructure/history/file_history_store.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/net/trust.hpp"
#include "ovra/infrastructure/pause/file_pause_store.hpp"
#include "ovra/infrastructure/platform/access_control.hpp"
#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/infrastructure/platform/system_clock.hpp"
#include "ovra/infrastructure/printer/discovery.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"
#include "ovra/presentation/commands/doctor_command.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::agent {

namespace asio = boost::asio;
using application::AgentStores;
using infrastructure::LoadedConfig;
using presentation::RuntimeContext;

namespace {

constexpr std::string_view kTarget = "ovra_agent";

// Updates are not part of this build: no release is taken, nothing is staged or applied, and
// no health mark is written (only the update helper, also absent, would read it).
class NoUpdates final : public application::Updater {
 public:
  std::string target_platform() const override { return std::string(build::kPlatform); }
  bool can_self_update() const override { return false; }
  void prune_staged(std::string_view) override {}
  bool accepts_release(const domain::Release&, std::string_view) override { return false; }
  asio::awaitable<std::expected<std::filesystem::path, domain::UpdateError>> stage_update(
      domain::Release) override {
    co_return std::unexpected(domain::update_error::Disk{"atualizações não disponíveis"});
  }
  bool start_apply(const domain::Release&, const std::filesystem::path&) override { return false; }
  std::expected<void, domain::IoError> mark_healthy() override { return {}; }
  asio::awaitable<std::expected<std::optional<application::StagedUpdate>, domain::UpdateError>>
  stage_app_update() override {
    co_return std::optional<application::StagedUpdate>{};
  }
  bool run_app_installer(const std::filesystem::path&) override { return false; }
};

application::TransportTask transport_task(std::shared_ptr<application::Agent> agent,
                                          std::shared_ptr<application::ApiClient> api,
                                          std::shared_ptr<application::WsConnector> ws,
                                          std::shared_ptr<application::Clock> clock,
                                          application::TransportSettings settings,
                                          asio::any_io_executor io) {
  return [agent = std::move(agent), api = std::move(api), ws = std::move(ws),
          clock = std::move(clock), settings = std::move(settings),
          io = std::move(io)](application::ReportReceiver reports,
                              runtime::WatchReceiver<application::PrinterList> printers) {
    application::TransportDeps deps{
        .api = api,
        .ws = ws,
        .control = agent->control(),
        .clock = clock,
        .jobs = agent->job_intake(),
        .printers = [registry = agent->printers()] { return registry->cached_printers(); },
        .releases = agent->update_sender(),
        .check_updates = agent->check_updates_now(),
        .registered = [health = agent->health_mark(),
                       io] { runtime::spawn(io, health->mark_version_healthy(), "health-mark"); },
    };
    auto transport =
        std::make_shared<application::Transport>(std::move(deps), settings, std::move(reports),
                                                 std::move(printers), agent->shutdown_token());
    return application::run_transport(std::move(transport));
  };
}

}  // namespace

CompositionSettings default_composition_settings() {
  CompositionSettings settings;
  settings.http = infrastructure::default_http_settings(std::chrono::seconds(60));
  settings.ws_trust_pem = std::string(infrastructure::compiled_trust_pem());
  return settings;
}

Composition::Composition(CompositionSettings settings, asio::any_io_executor io,
                         application::BlockingExecutor blocking)
    : settings_(std::move(settings)), io_(std::move(io)), blocking_(std::move(blocking)) {}

Composition::~Composition() { shutdown(); }

void Composition::shutdown() {
  if (http_) http_->shutdown();
}

std::expected<std::shared_ptr<infrastructure::HttpClient>, std::string> Composition::http_client() {
  if (!http_) {
    auto client = infrastructure::HttpClient::create(settings_.http);
    if (!client) return std::unexpected(std::move(client.error()));
    http_ = std::move(*client);
  }
  return http_;
}

// The lanes of the folder's stores, made anew only when the data folder changed.
std::expected<AgentStores, std::string> Composition::stores_for(
    const std::filesystem::path& data_dir) {
  if (stores_ && stores_->data_dir == data_dir) return stores_->lanes;
  const std::filesystem::path queue = data_dir / "queue";
  std::error_code ec;
  std::filesystem::create_directories(queue, ec);
  if (ec) return std::unexpected(domain::IoError::from_errno(ec.value()).to_string());
  auto history = infrastructure::history_store_new(data_dir);
  if (!history) return std::unexpected(history.error().to_string());
  AgentStores lanes{
      std::make_shared<application::QueueDisk>(
          std::make_shared<infrastructure::FileQueueStore>(queue), blocking_),
      std::make_shared<application::HistoryDisk>(std::move(*history), blocking_),
      std::make_shared<application::PauseDisk>(std::make_shared<infrastructure::FilePauseStore>(
                                                   infrastructure::pause_file_path(data_dir)),
                                               blocking_)};
  stores_ = Stores{data_dir, lanes};
  return lanes;
}

std::expected<RuntimeContext, std::string> Composition::build_agent(LoadedConfig loaded,
                                                                    runtime::CancelToken shutdown) {
  const domain::Config config = loaded.config;
  if (auto valid = infrastructure::validate_config(config); !valid) {
    return std::unexpected(infrastructure::config_error_message(valid.error()));
  }
  auto client = http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  auto api = infrastructure::http_api_new(config, *client, settings_.download_timeout);

  const std::filesystem::path data_dir = infrastructure::data_dir(config);
  if (auto created = infrastructure::create_data_dir(data_dir); !created) {
    return std::unexpected(created.error().to_string());
  }
  if (auto hardened = infrastructure::harden_data_dir(data_dir); !hardened) {
    log::warn(kTarget, "não foi possível restringir a pasta de dados",
              {{"path", data_dir.string()}, {"error", hardened.error().to_string()}});
  }
  auto stores = stores_for(data_dir);
  if (!stores) return std::unexpected(std::move(stores.error()));
  // Sent spooler releases outlive the agent, so a retry after a restart never prints twice.
  // Held leftovers of an earlier run are cancelled before this run's first print.
  const auto spooler_attempts = infrastructure::printer::SpoolerAttempts::shared();
  spooler_attempts->keep_releases_in(data_dir / "spooler");
  spooler_attempts->sweep_leftovers_first();

  auto clock = std::make_shared<infrastructure::SystemClock>();
  application::AgentPorts ports;
  ports.clock = clock;
  ports.printers = std::make_shared<infrastructure::printer::SpoolerPrinters>(config);
  ports.outputs = std::make_shared<infrastructure::printer::LocalOutputs>(config.sumatra_path);
  ports.api = api;
  ports.updater = std::make_shared<NoUpdates>();
  auto ws = infrastructure::make_ws_connector(api->token(), settings_.ws_trust_pem,
                                              api->base_url().starts_with("https://"),
                                              settings_.ws_limits);

  application::AgentSettings agent_settings = settings_.durations;
  agent_settings.station_name = config.station_name;
  agent_settings.poll_interval = application::poll_interval_from_secs(config.poll_interval_secs);
  auto agent = application::build_agent(std::move(ports), *stores, agent_settings,
                                        std::move(shutdown), in_flight_);

  application::TransportSettings transport_settings;
  transport_settings.station_name = agent_settings.station_name;
  transport_settings.heartbeat_interval = agent_settings.heartbeat_interval;
  transport_settings.poll_interval = agent_settings.poll_interval;
  transport_settings.backoff_initial = settings_.backoff_initial;
  transport_settings.backoff_maximum = settings_.backoff_maximum;

  RuntimeContext context;
  context.loaded = std::move(loaded);
  context.api = api;
  context.agent = agent;
  context.tasks.transport =
      transport_task(agent, api, std::move(ws), clock, std::move(transport_settings), io_);
  return context;
}

presentation::AgentEntry Composition::entry() {
  return [this](LoadedConfig loaded, runtime::CancelToken shutdown) {
    return build_agent(std::move(loaded), std::move(shutdown));
  };
}

presentation::AsyncCommandResult run_agent(LoadedConfig loaded, runtime::CancelToken shutdown,
                                           CompositionSettings settings,
                                           presentation::RunLoopHooks hooks) {
  auto io = co_await asio::this_coro::executor;
  asio::execution_context& context = asio::query(io, asio::execution::context);
  Composition composition(std::move(settings), io,
                          runtime::detail::blocking_pool_of(context).get_executor());
  presentation::CommandResult result;
  std::exception_ptr failure;
  try {
    auto loop = presentation::run_agent_loop(std::move(loaded), composition.entry(),
                                             std::move(shutdown), std::move(hooks));
    result = co_await std::move(loop);
  } catch (...) {
    failure = std::current_exception();
  }
  composition.shutdown();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

presentation::CommandHandlers command_handlers() {
  presentation::CommandHandlers handlers;
  handlers.run_loop = [](LoadedConfig loaded, runtime::CancelToken shutdown) {
    return run_agent(std::move(loaded), std::move(shutdown), default_composition_settings(),
                     presentation::default_run_loop_hooks());
  };
  handlers.doctor =
      presentation::doctor_handler(infrastructure::default_doctor_settings, std::cout);
  return handlers;
}

}  // namespace ovra::agent
