#pragma once

// The composition root's agent half: turns a loaded configuration into a running agent, binding
// every port of the agent core to its adapter. What must outlive the run loop's passes (the HTTP
// client, the stores' disk lanes, the prints still running) lives here, once per process; the
// spooler attempts and the clock come in its settings, which root.hpp builds.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ovra/application/agent/agent.hpp"
#include "ovra/application/services/transport.hpp"
#include "ovra/application/services/updater.hpp"
#include "ovra/application/settings.hpp"
#include "ovra/infrastructure/config/config_load.hpp"
#include "ovra/infrastructure/net/http_client.hpp"
#include "ovra/infrastructure/net/ws_connector.hpp"
#include "ovra/infrastructure/printer/outputs.hpp"
#include "ovra/infrastructure/update/app_update.hpp"
#include "ovra/infrastructure/update/apply.hpp"
#include "ovra/infrastructure/update/release_check.hpp"
#include "ovra/presentation/cli/run_cli.hpp"
#include "ovra/presentation/run/run_loop.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/time_source.hpp"

namespace ovra::agent {

// Everything of a pass that is not read from the configuration; tests shrink the durations and
// bring their own trust.
struct CompositionSettings {
  // The agent's version.
  std::string version;
  // The wall clock of time stamps.
  std::shared_ptr<application::Clock> clock;
  // The attempts every sink of the process shares, and the saved outcomes reach (required).
  std::shared_ptr<infrastructure::printer::SpoolerAttempts> spooler_attempts;
  infrastructure::HttpSettings http;
  // The roots that anchor wss connections.
  std::string ws_trust_pem;
  infrastructure::WsLimits ws_limits;
  std::chrono::milliseconds download_timeout = std::chrono::seconds(120);
  // The fixed durations; station_name and poll_interval come from the configuration.
  application::AgentSettings durations;
  application::TransportSettings::Duration backoff_initial = std::chrono::seconds(1);
  application::TransportSettings::Duration backoff_maximum = std::chrono::seconds(60);
  // The publisher's key; without one every release is refused.
  std::optional<infrastructure::UpdatePublicKey> update_key{};
  // How the update-apply helper and the desktop installer are started outside the service.
  infrastructure::HelperLaunch update_launch;
  infrastructure::AppUpdateTools app_update;
  // The clock and timers of every pass (the platform's, unless a test brings a manual one).
  std::shared_ptr<runtime::TimeSource> time;
  // Ends the process with the given status once the stop gave up on a print still under way (a
  // second stop request, or the wait's limit; its thread cannot be joined); empty, the run
  // returns as usual.
  std::function<void(int status)> abandon_print;
  // How long a stop waits for a print still under way.
  std::chrono::milliseconds print_wait_limit = std::chrono::seconds(60);
  // The attempts under way, shared by every pass; empty, the composition makes its own.
  std::shared_ptr<application::InFlightPrints> in_flight;
};

class Composition {
 public:
  // `io`: the executor the agent's tasks run on; `blocking`: the runtime's blocking pool.
  Composition(CompositionSettings settings, boost::asio::any_io_executor io,
              application::BlockingExecutor blocking);
  ~Composition();
  Composition(const Composition&) = delete;
  Composition& operator=(const Composition&) = delete;

  // One pass's agent: checks the configuration (nothing is made when it is invalid), makes the
  // data folder (locked down by the process's first pass only), then the queue folder, and binds
  // the adapters. Awaited on the io thread; the folders, the queue's listing and the spooler's
  // records are done on the blocking pool, and the saved pause is awaited on its lane.
  boost::asio::awaitable<std::expected<presentation::RuntimeContext, std::string>> build_agent(
      infrastructure::LoadedConfig loaded, runtime::CancelToken shutdown);
  // build_agent as the run loop's entry; the composition must outlive the loop.
  presentation::AgentEntry entry();

  // The disk lanes of the stores in `data_dir` (made with its queue folder when missing): the
  // same lanes for the same folder, by canonical path, for the life of the composition.
  std::expected<application::AgentStores, std::string> stores_for(
      const std::filesystem::path& data_dir);

  // Completes once no print is under way in any pass: a print left running by its pass's join
  // still gets its outcome saved and its report queued before the process ends. Bounded; a
  // cancelled `hurry` (a second stop request) ends it at once.
  // True when none is left under way; false when it gave up on one.
  boost::asio::awaitable<bool> wait_for_prints(runtime::CancelToken hurry = {});

  // Ends the HTTP client's transfers and thread. Before the runtime goes: a completion must not
  // reach an io_context that no longer exists.
  void shutdown();

 private:
  std::expected<std::shared_ptr<infrastructure::HttpClient>, std::string> http_client();
  // build_agent's disk work, on a thread of the blocking pool (the io thread awaits it, so the
  // members it touches are never used at the same time).
  std::expected<application::AgentStores, std::string> prepare_data_dir(
      const std::filesystem::path& data_dir);
  static void log_print_left();

  CompositionSettings settings_;
  boost::asio::any_io_executor io_;
  application::BlockingExecutor blocking_;
  std::shared_ptr<infrastructure::HttpClient> http_;
  std::map<std::filesystem::path, application::AgentStores> stores_;
  bool data_dir_hardened_ = false;
  std::shared_ptr<application::InFlightPrints> in_flight_;
};

// The `run` command's loop: one composition for the process, its passes, then the prints still
// under way waited for and the HTTP client shut down, also when the loop throws. A wait that
// gives up (`hurry` cancelled, or its limit) ends the process through `abandon_print`.
presentation::AsyncCommandResult run_agent(infrastructure::LoadedConfig loaded,
                                           runtime::CancelToken shutdown,
                                           CompositionSettings settings,
                                           presentation::RunLoopHooks hooks,
                                           runtime::CancelToken hurry = {});

// From now on a task of the process that ends by an exception is logged (to the daily file once
// logging is set up), not only written to stderr.
void log_task_failures();

}  // namespace ovra::agent
