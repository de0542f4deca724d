#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ovra/application/agent/channels.hpp"
#include "ovra/application/agent/health_mark.hpp"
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
#include "ovra/application/printers/printer_registry.hpp"
#include "ovra/application/services/scanner.hpp"
#include "ovra/application/settings.hpp"
#include "ovra/application/stores/disk_store.hpp"
#include "ovra/application/use_cases/cancel_job.hpp"
#include "ovra/application/use_cases/in_flight_prints.hpp"
#include "ovra/application/use_cases/job_intake.hpp"
#include "ovra/application/use_cases/process_job.hpp"
#include "ovra/application/use_cases/record_history.hpp"
#include "ovra/application/use_cases/report_cleanup.hpp"
#include "ovra/runtime/cancel_token.hpp"
#include "ovra/runtime/notify.hpp"
#include "ovra/runtime/time_source.hpp"

namespace ovra::application {

// The adapters the agent core reaches the world through; every one is required. The WebSocket
// connector is the transport's alone and reaches it from the composition root.
struct AgentPorts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<QueueStore> queue;
  std::shared_ptr<HistoryStore> history;
  std::shared_ptr<PrinterSource> printers;
  std::shared_ptr<PrintOutputs> outputs;
  std::shared_ptr<ApiClient> api;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<PauseStore> pause;
  // Every wait and deadline of the pass: the scanner's period, the joins, the cloud-side tasks.
  std::shared_ptr<runtime::TimeSource> time;
};

// The cloud-side tasks. The composition root builds them with what they use (the transport:
// API client, WebSocket connector, control state, job intake, report cleanup, health mark,
// settings, token, ...); agent_run hands them only the receiving ends it owns. Each ends when
// the agent's token is cancelled. Left empty, the task is not started.
using TransportTask = std::function<boost::asio::awaitable<void>(
    ReportReceiver reports, runtime::WatchReceiver<PrinterList> printers)>;
using UpdaterTask = std::function<boost::asio::awaitable<void>(UpdateReceiver releases)>;

struct AgentTasks {
  TransportTask transport;
  UpdaterTask updater;
};

// agent_run on an agent that has run already: its receiving ends were taken.
struct AlreadyRunning {
  static constexpr std::string_view kMessage = "agente já em execução";
};

// Both ends of the agent's three channels; agent_run takes the receiving ends once.
struct AgentChannels {
  JobSender job_sender;
  JobReceiver job_receiver;
  ReportSender report_sender;
  ReportReceiver report_receiver;
  UpdateSender update_sender;
  UpdateReceiver update_receiver;
};

// One pass of the agent core: its shared parts, use cases, channels and token. Built only by
// build_agent; never changes afterwards (mutable state lives in the parts and channels). The
// use cases and the control state's pause setters belong to the io thread.
class Agent {
 public:
  Agent(AgentSettings settings, runtime::CancelToken shutdown, std::shared_ptr<Control> control,
        std::shared_ptr<PrinterRegistry> printers, std::shared_ptr<ProcessJob> job_processing,
        std::shared_ptr<JobIntake> job_intake, std::shared_ptr<CancelJob> job_cancellation,
        std::shared_ptr<QueueSnapshot> queue_snapshot,
        std::shared_ptr<ReportCleanup> report_cleanup, std::shared_ptr<HealthMark> health_mark,
        std::shared_ptr<QueueDisk> replay_store, std::shared_ptr<HistoryDisk> history,
        std::shared_ptr<InFlightPrints> in_flight, std::shared_ptr<HistoryRecorder> recorder,
        AgentChannels channels, std::shared_ptr<runtime::TimeSource> time);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const AgentSettings& settings() const { return settings_; }
  const std::shared_ptr<runtime::TimeSource>& time() const { return time_; }
  // The pass's own token (not a child): cancelling it ends the pass.
  runtime::CancelToken shutdown_token() const { return shutdown_; }
  const std::shared_ptr<Control>& control() const { return control_; }
  const std::shared_ptr<PrinterRegistry>& printers() const { return printers_; }
  // The transport's: jobs and cancellations from the service.
  const std::shared_ptr<JobIntake>& job_intake() const { return job_intake_; }
  // The pipe's discards.
  const std::shared_ptr<CancelJob>& job_cancellation() const { return job_cancellation_; }
  const std::shared_ptr<QueueSnapshot>& queue_snapshot() const { return queue_snapshot_; }
  const std::shared_ptr<ReportCleanup>& report_cleanup() const { return report_cleanup_; }
  const std::shared_ptr<HealthMark>& health_mark() const { return health_mark_; }
  // The pipe's history.list.
  const std::shared_ptr<HistoryDisk>& history() const { return history_; }
  // Raised by the transport on update.check, waited on by the updater.
  const std::shared_ptr<runtime::Notify>& check_updates_now() const { return check_updates_now_; }
  // Raised by the pipe's printers.rescan, waited on by the scanner.
  const std::shared_ptr<runtime::Notify>& rescan_signal() const { return rescan_signal_; }
  // Reports from the pipe's discards; releases the transport offers without waiting.
  ReportSender report_sender() const { return report_sender_; }
  UpdateSender update_sender() const { return update_sender_; }
  // Jobs straight to the worker, without the queue (the replay's way in).
  JobSender job_sender() const { return job_sender_; }
  // A task of the pass ended by an exception, which also ended the pass.
  bool task_failed() const { return task_failed_->load(); }

 private:
  friend boost::asio::awaitable<std::expected<void, AlreadyRunning>> agent_run(
      std::shared_ptr<Agent> agent, AgentTasks tasks);

  struct Receivers {
    JobReceiver jobs;
    ReportReceiver reports;
    UpdateReceiver updates;
  };
  std::optional<Receivers> take_receivers();
  boost::asio::awaitable<void> guarded(boost::asio::awaitable<void> task) const;
  boost::asio::awaitable<std::vector<domain::JobReport>> replay_queue();
  boost::asio::awaitable<void> mark_printed(std::vector<std::string> pending);

  const AgentSettings settings_;
  const runtime::CancelToken shutdown_;
  const std::shared_ptr<Control> control_;
  const std::shared_ptr<PrinterRegistry> printers_;
  const std::shared_ptr<ProcessJob> job_processing_;
  const std::shared_ptr<JobIntake> job_intake_;
  const std::shared_ptr<CancelJob> job_cancellation_;
  const std::shared_ptr<QueueSnapshot> queue_snapshot_;
  const std::shared_ptr<ReportCleanup> report_cleanup_;
  const std::shared_ptr<HealthMark> health_mark_;
  const std::shared_ptr<QueueDisk> replay_store_;
  const std::shared_ptr<HistoryDisk> history_;
  const std::shared_ptr<InFlightPrints> in_flight_;
  const std::shared_ptr<HistoryRecorder> recorder_;
  const std::shared_ptr<runtime::TimeSource> time_;
  const std::shared_ptr<runtime::Notify> check_updates_now_ = std::make_shared<runtime::Notify>();
  const std::shared_ptr<runtime::Notify> rescan_signal_ = std::make_shared<runtime::Notify>();
  const JobSender job_sender_;
  const ReportSender report_sender_;
  const UpdateSender update_sender_;
  const std::shared_ptr<std::atomic<bool>> task_failed_ =
      std::make_shared<std::atomic<bool>>(false);
  std::mutex receivers_mutex_;
  std::optional<Receivers> receivers_;
};

// The serial disk lanes of the three stores. The run loop makes them once per process (per data
// folder), so a print left running by an ended pass and the next pass never use one store at
// once.
struct AgentStores {
  std::shared_ptr<QueueDisk> queue;
  std::shared_ptr<HistoryDisk> history;
  std::shared_ptr<PauseDisk> pause;
};

// Builds one pass's agent and wires every part of it: the one place that does. `in_flight` is
// kept by the run loop across passes; `blocking` is the blocking pool the stores' disk work runs
// on. Throws std::invalid_argument when a port or part is missing. Does no I/O apart from
// reading the saved pause.
std::shared_ptr<Agent> build_agent(AgentPorts ports, AgentSettings settings,
                                   runtime::CancelToken shutdown,
                                   std::shared_ptr<InFlightPrints> in_flight,
                                   BlockingExecutor blocking);
// The same on lanes that outlive the pass; the ports' queue, history and pause are not used.
std::shared_ptr<Agent> build_agent(AgentPorts ports, AgentStores stores, AgentSettings settings,
                                   runtime::CancelToken shutdown,
                                   std::shared_ptr<InFlightPrints> in_flight);
// The same with the saved pause already read from the pause lane (awaited by the caller, so that
// no thread blocks on the lane): does no I/O.
std::shared_ptr<Agent> build_agent(AgentPorts ports, AgentStores stores, AgentSettings settings,
                                   runtime::CancelToken shutdown,
                                   std::shared_ptr<InFlightPrints> in_flight,
                                   std::optional<domain::Pause> saved_pause);

// Refreshes the printers, starts the updater, worker and scanner, replays the stored queue,
// starts the transport, waits for the token and joins the tasks within the join limit. A task
// that ends by an exception cancels the token (see task_failed()). A second
// call on the same agent starts nothing and returns AlreadyRunning at once, leaving the token
// alone. When a step throws, the pass's token is cancelled and the tasks already started are
// joined (within the same limit) before the exception goes on.
boost::asio::awaitable<std::expected<void, AlreadyRunning>> agent_run(std::shared_ptr<Agent> agent,
                                                                      AgentTasks tasks);

}  // namespace ovra::application
