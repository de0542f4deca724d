#include "agent/composition.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "ovra/application/services/transport.hpp"
#include "ovra/build_info.hpp"
#include "ovra/infrastructure/doctor/system_doctor.hpp"
#include "ovra/infrastructure/history/file_history_store.hpp"
#include "ovra/infrastructure/logging.hpp"
#include "ovra/infrastructure/net/http_api.hpp"
#include "ovra/infrastructure/net/trust.hpp"
#include "ovra/infrastructure/pause/file_pause_store.hpp"
#include "ovra/infrastructure/platform/access_control.hpp"
#include "ovra/infrastructure/platform/paths.hpp"
#include "ovra/infrastructure/printer/bounded.hpp"
#include "ovra/infrastructure/printer/discovery.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/infrastructure/queue/file_queue_store.hpp"
#include "ovra/infrastructure/update/linux_updater.hpp"
#include "ovra/presentation/commands/doctor_command.hpp"
#include "ovra/presentation/commands/update_command.hpp"
#include "ovra/presentation/ipc/dispatcher.hpp"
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
        .time = agent->time(),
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

application::UpdaterTask updater_task(std::shared_ptr<application::Agent> agent,
                                      std::shared_ptr<application::ApiClient> api,
                                      std::shared_ptr<application::Updater> updater,
                                      std::string version) {
  return [agent = std::move(agent), api = std::move(api), updater = std::move(updater),
          version = std::move(version)](application::UpdateReceiver releases) {
    application::UpdaterDeps deps{
        .control = agent->control(),
        .updater = updater,
        .api = api,
        .check_now = agent->check_updates_now(),
        .is_idle =
            [control = agent->control(), queue = agent->queue_snapshot()] {
              return application::is_idle_for_update(control, queue);
            },
        .time = agent->time(),
    };
    const application::AgentSettings& durations = agent->settings();
    application::UpdaterSettings settings{
        .first_delay = durations.update_first_delay,
        .interval = durations.update_interval,
        .idle_sleep = durations.update_idle_sleep,
        .running_version = version,
    };
    return application::run_updater(std::move(deps), std::move(settings), std::move(releases),
                                    agent->shutdown_token());
  };
}

}  // namespace

Composition::Composition(CompositionSettings settings, asio::any_io_executor io,
                         application::BlockingExecutor blocking)
    : settings_(std::move(settings)),
      io_(std::move(io)),
      blocking_(std::move(blocking)),
      in_flight_(settings_.in_flight ? settings_.in_flight
                                     : std::make_shared<application::InFlightPrints>()) {}

Composition::~Composition() { shutdown(); }

asio::awaitable<bool> Composition::wait_for_prints(runtime::CancelToken hurry) {
  if (!in_flight_->busy()) co_return true;
  if (hurry.is_cancelled()) {
    log_print_left();
    co_return false;
  }
  log::info(kTarget, "aguardando a impressão em andamento terminar");
  // Bounded, so the stop ends before the service manager's own stop limit kills the process.
  using asio::experimental::awaitable_operators::operator||;
  const auto limit = settings_.print_wait_limit;
  auto idle = in_flight_->wait_idle_for(limit);
  auto cut_short = hurry.cancelled();
  auto waited = co_await (std::move(idle) || std::move(cut_short));
  if (waited.index() == 1) {
    log_print_left();
    co_return false;
  }
  if (!std::get<0>(waited)) {
    // As after a second request: what is left of the stop (the runtime's teardown joins the
    // print's thread without a limit) would outlast the service manager's stop limit.
    log::warn(kTarget, "a impressão em andamento não terminou a tempo; encerrando assim mesmo",
              {{"limit_s",
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count())}});
    co_return false;
  }
  co_return true;
}

// The print's outcome is not saved yet: its queue entry stays pending and the next start replays
// it, so the job may print again but is never lost.
void Composition::log_print_left() {
  log::warn(kTarget, "segundo pedido de parada; encerrando sem esperar a impressão em andamento");
}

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

// One set of lanes per folder for the whole process, found by the folder's canonical path: a
// print left running by an earlier pass shares its lanes with every later pass on that folder,
// however the folder is spelled and whatever folder a pass in between used.
std::expected<AgentStores, std::string> Composition::stores_for(
    const std::filesystem::path& data_dir) {
  const std::filesystem::path queue = data_dir / "queue";
  std::error_code ec;
  std::filesystem::create_directories(queue, ec);
  if (ec) return std::unexpected(domain::IoError::from_errno(ec.value()).to_string());
  auto folder = std::filesystem::canonical(data_dir, ec);
  if (ec) return std::unexpected(domain::IoError::from_errno(ec.value()).to_string());
  if (auto known = stores_.find(folder); known != stores_.end()) return known->second;
  auto history = infrastructure::history_store_new(folder);
  if (!history) return std::unexpected(history.error().to_string());
  AgentStores lanes{
      std::make_shared<application::QueueDisk>(
          std::make_shared<infrastructure::FileQueueStore>(folder / "queue"), blocking_),
      std::make_shared<application::HistoryDisk>(std::move(*history), blocking_),
      std::make_shared<application::PauseDisk>(
          std::make_shared<infrastructure::FilePauseStore>(infrastructure::pause_file_path(folder)),
          blocking_)};
  stores_.emplace(std::move(folder), lanes);
  return lanes;
}

std::expected<AgentStores, std::string> Composition::prepare_data_dir(
    const std::filesystem::path& data_dir) {
  if (auto created = infrastructure::create_data_dir(data_dir); !created) {
    return std::unexpected(created.error().to_string());
  }
  // Once per process: a later pass would re-mode and prune the folder under a print that an
  // earlier pass left running.
  if (!data_dir_hardened_) {
    data_dir_hardened_ = true;
    if (auto hardened = infrastructure::harden_data_dir(data_dir); !hardened) {
      log::warn(kTarget, "não foi possível restringir a pasta de dados",
                {{"path", data_dir.string()}, {"error", hardened.error().to_string()}});
    }
  }
  auto stores = stores_for(data_dir);
  if (!stores) return stores;
  // Sent spooler releases outlive the agent, so a retry after a restart never prints twice.
  // Held leftovers of an earlier run are cancelled before this run's first print.
  const auto& spooler_attempts = settings_.spooler_attempts;
  spooler_attempts->keep_releases_in(data_dir / "spooler");
  // Releases of jobs whose outcome is saved, or that are gone, settle nothing any more. A failed
  // job's last spooler job may still have printed: offered again, the job looks for it first,
  // also once its report is delivered and only the history still knows it ended unprinted.
  // Listed without a store of its own: a store sweeps the folder's temporary files, and a save
  // of an earlier pass's print may still be under way.
  if (auto queued = infrastructure::list_queue(data_dir / "queue"); queued) {
    std::vector<std::pair<std::string, std::string>> pending;
    std::vector<std::string> failed;
    for (const auto& entry : *queued) {
      if (!entry.outcome) {
        pending.emplace_back(entry.job.printer_system_name, entry.job.id);
      } else if (std::holds_alternative<domain::OutcomeFailed>(*entry.outcome)) {
        failed.push_back(entry.job.id);
      }
    }
    auto ended = infrastructure::jobs_ended_unprinted(infrastructure::history_path(data_dir));
    if (ended) {
      failed.insert(failed.end(), ended->begin(), ended->end());
    } else {
      log::warn(kTarget, "falha ao ler o histórico; todo trabalho procura os anteriores no spooler",
                {{"error", ended.error().to_string()}});
    }
    spooler_attempts->keep_releases_of(pending, failed, ended.has_value());
  } else {
    log::warn(kTarget, "falha ao listar a fila; registros de liberação mantidos",
              {{"error", queued.error().to_string()}});
  }
  spooler_attempts->sweep_leftovers_first();
  return stores;
}

asio::awaitable<std::expected<RuntimeContext, std::string>> Composition::build_agent(
    LoadedConfig loaded, runtime::CancelToken shutdown) {
  const domain::Config config = loaded.config;
  if (auto valid = infrastructure::validate_config(config); !valid) {
    co_return std::unexpected(infrastructure::config_error_message(valid.error()));
  }
  auto client = http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto api =
      infrastructure::http_api_new(config, *client, settings_.version, settings_.download_timeout);

  const std::filesystem::path data_dir = infrastructure::data_dir(config);
  auto prepare =
      runtime::run_blocking(blocking_, [this, data_dir] { return prepare_data_dir(data_dir); });
  auto stores = co_await std::move(prepare);
  if (!stores) co_return std::unexpected(std::move(stores.error()));
  // Through the lane: a pause that an earlier pass is still saving is the one this pass starts
  // with.
  auto load_pause = stores->pause->run([](application::PauseStore& store) { return store.load(); });
  auto saved_pause = co_await std::move(load_pause);

  const auto& clock = settings_.clock;
  application::AgentPorts ports;
  ports.clock = clock;
  ports.printers = std::make_shared<infrastructure::printer::SpoolerPrinters>(config);
  ports.outputs = std::make_shared<infrastructure::printer::LocalOutputs>(
      config.sumatra_path, settings_.spooler_attempts);
  ports.api = api;
  auto updater = std::make_shared<infrastructure::LinuxUpdater>(
      infrastructure::UpdateSource{api, data_dir, settings_.update_key}, settings_.update_launch,
      settings_.app_update, settings_.version, clock);
  ports.updater = updater;
  ports.time = settings_.time;
  auto ws = infrastructure::make_ws_connector(api->token(), settings_.ws_trust_pem, api->base_url(),
                                              settings_.version, settings_.ws_limits);

  application::AgentSettings agent_settings = settings_.durations;
  agent_settings.station_name = config.station_name;
  agent_settings.poll_interval = application::poll_interval_from_secs(config.poll_interval_secs);
  auto agent = application::build_agent(std::move(ports), *stores, agent_settings,
                                        std::move(shutdown), in_flight_, std::move(saved_pause));

  application::TransportSettings transport_settings;
  transport_settings.station_name = agent_settings.station_name;
  transport_settings.version = settings_.version;
  transport_settings.heartbeat_interval = agent_settings.heartbeat_interval;
  transport_settings.poll_interval = agent_settings.poll_interval;
  transport_settings.backoff_initial = settings_.backoff_initial;
  transport_settings.backoff_maximum = settings_.backoff_maximum;
  transport_settings.proof_wait = settings_.ws_limits.close;

  RuntimeContext context;
  context.loaded = std::move(loaded);
  context.api = api;
  context.agent = agent;
  context.tasks.transport =
      transport_task(agent, api, std::move(ws), clock, std::move(transport_settings), io_);
  context.tasks.updater = updater_task(agent, api, std::move(updater), settings_.version);
  co_return context;
}

presentation::AgentEntry Composition::entry() {
  return [this](LoadedConfig loaded, runtime::CancelToken shutdown) {
    return build_agent(std::move(loaded), std::move(shutdown));
  };
}

presentation::AsyncCommandResult run_agent(LoadedConfig loaded, runtime::CancelToken shutdown,
                                           CompositionSettings settings,
                                           presentation::RunLoopHooks hooks,
                                           runtime::CancelToken hurry) {
  auto io = co_await asio::this_coro::executor;
  asio::execution_context& context = asio::query(io, asio::execution::context);
  auto abandon_print = std::move(settings.abandon_print);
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
  auto prints = composition.wait_for_prints(std::move(hurry));
  const bool waited = co_await std::move(prints);
  composition.shutdown();
  // The runtime's teardown would wait for the print's thread after all: the process ends here,
  // and the error that ended the loop is logged first, as its host would have.
  if (!waited && abandon_print) {
    if (failure || !result) {
      log::error(kTarget, "o agente encerrou com erro",
                 {{"error", failure ? runtime::describe(failure) : result.error()}});
    }
    abandon_print(failure || !result ? 1 : 0);
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

void log_task_failures() {
  runtime::set_task_error_handler([](std::string_view name, std::exception_ptr error) {
    log::error(kTarget, "tarefa terminou com falha",
               {{"task", std::string(name)}, {"error", runtime::describe(error)}});
  });
}

}  // namespace ovra::agent
