#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ovra/application/agent/channels.hpp"
#include "ovra/application/agent/queue_view.hpp"
#include "ovra/application/control/control.hpp"
#include "ovra/application/ports/api_client.hpp"
#include "ovra/application/ports/clock.hpp"
#include "ovra/application/ports/history_store.hpp"
#include "ovra/application/ports/pause_store.hpp"
#include "ovra/application/ports/print_outputs.hpp"
#include "ovra/application/ports/printer_source.hpp"
#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/ports/updater.hpp"
#include "ovra/application/ports/ws_connector.hpp"
#include "ovra/application/printers/printer_registry.hpp"
#include "ovra/application/services/scanner.hpp"
#include "ovra/application/settings.hpp"
#include "ovra/application/use_cases/cancel_job.hpp"
#include "ovra/application/use_cases/in_flight_prints.hpp"
#include "ovra/application/use_cases/process_job.hpp"
#include "ovra/application/use_cases/receive_job.hpp"
#include "ovra/application/use_cases/record_history.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/notify.hpp"

namespace ovra::application {

struct AgentPorts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<QueueStore> queue;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<PrinterSource> printers;
  std::shared_ptr<PrintOutputs> outputs;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<WsConnector> ws;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<PauseStore> pause;
  // Prints still running from earlier passes; kept by the run loop across passes. Null: the
  // process-wide one.
  std::shared_ptr<InFlightPrints> in_flight;
};

struct ServicePorts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<QueueStore> queue;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<WsConnector> ws;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<Control> control;
  std::shared_ptr<PrinterRegistry> printers;
};

struct UpdateControl {
  std::shared_ptr<Updater> updater;
  std::shared_ptr<Control> control;
};

struct AgentChannels {
  ReportReceiver report_receiver;
  UpdateReceiver update_receiver;
};

using ChannelsSlot = std::shared_ptr<std::pair<std::mutex, std::optional<AgentChannels>>>;

class Agent;

// The cloud-side tasks, wired by the composition root. Each ends when the agent's token is
// cancelled. Left empty, the task is not started.
using TransportTask = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<Agent>, JobSender, ReportReceiver, runtime::WatchReceiver<PrinterList>)>;
using UpdaterTask =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<Agent>, UpdateReceiver)>;

struct AgentTasks {
  TransportTask transport;
  UpdaterTask updater;
};

class Agent {
 public:
  Agent(ReportSender reports, UpdateSender updates)
      : report_sender(std::move(reports)), update_sender(std::move(updates)) {}

  AgentSettings agent_settings;
  std::shared_ptr<ProcessJob> job_processing;
  ServicePorts service_ports;
  ReceiveJob job_reception;
  CancelJob job_cancellation;
  QueueSnapshot queue_snapshot;
  std::shared_ptr<QueueStore> report_cleanup;
  std::shared_ptr<QueueStore> replay_store;
  UpdateControl update_control;
  ReportSender report_sender;
  UpdateSender update_sender;
  runtime::CancelToken shutdown;
  std::shared_ptr<runtime::Notify> check_updates_now;
  std::shared_ptr<runtime::Notify> rescan_signal;
  std::atomic<bool> health_marked{false};

  // Internal: the receiving ends until agent_run takes them.
  ChannelsSlot channels_slot;
};

std::pair<std::shared_ptr<Agent>, ChannelsSlot> agent_new(AgentPorts ports,
                                                          AgentSettings settings,
                                                          runtime::CancelToken shutdown);

// Starts the tasks, replays the stored queue, waits for the token and joins the tasks within
// the join limit. A second call on the same agent returns at once.
boost::asio::awaitable<void> agent_run(std::shared_ptr<Agent> agent, AgentTasks tasks);

std::vector<QueueEntryView> agent_queue_view(const Agent& agent);
runtime::CancelToken shutdown_token(const Agent& agent);

// Removes the entry of a delivered Done, Failed or Canceled report.
void remove_reported_job(QueueStore& queue, const domain::JobReport& report);

// Writes the version's health mark once per agent.
void mark_version_healthy(Agent& agent);

}  // namespace ovra::application
