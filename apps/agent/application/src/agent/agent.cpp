#include "ovra/application/agent/agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <variant>

#include "ovra/runtime/log.hpp"

namespace ovra::application {

namespace {

constexpr std::string_view kAgentTarget = "ovra_application::agent";
constexpr std::string_view kReplayTarget = "ovra_application::use_cases::replay_queue";

std::shared_ptr<InFlightPrints> process_in_flight() {
  static const auto prints = std::make_shared<InFlightPrints>();
  return prints;
}

// A spawned task and the token cancelled when it has ended, for a join with a deadline.
struct Task {
  std::string name;
  runtime::CancelToken ended;
};

Task spawn_task(boost::asio::any_io_executor executor, std::string name,
                boost::asio::awaitable<void> body) {
  Task task{std::move(name), runtime::CancelToken()};
  boost::asio::co_spawn(
      executor, std::move(body), [ended = task.ended, name = task.name](std::exception_ptr error) {
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            log::error(kAgentTarget, "tarefa terminou com falha",
                       {{"task", name}, {"error", e.what()}});
          } catch (...) {
            log::error(kAgentTarget, "tarefa terminou com falha", {{"task", name}});
          }
        }
        ended.cancel();
      });
  return task;
}

// Finished entries reach the transport from their own task, so the replay never waits on a
// report channel that only the transport (started after the replay) drains.
boost::asio::awaitable<void> send_replayed_reports(std::vector<domain::JobReport> reports,
                                                   ReportSender sender) {
  for (auto& report : reports) {
    auto sent = sender.send(std::move(report));
    if (!co_await std::move(sent)) co_return;  // the transport has ended
  }
}

}  // namespace

std::pair<std::shared_ptr<Agent>, ChannelsSlot> agent_new(AgentPorts ports, AgentSettings settings,
                                                          runtime::CancelToken shutdown) {
  auto control = std::make_shared<Control>(ports.pause, ports.clock);
  auto tracker = std::make_shared<JobTracker>();
  auto registry = std::make_shared<PrinterRegistry>(ports.printers);
  auto recorder =
      std::make_shared<HistoryRecorder>(HistoryRecorder{ports.history, control, ports.clock});
  auto [report_sender, report_receiver] =
      runtime::bounded_channel<domain::JobReport>(kReportChannelCapacity);
  auto [update_sender, update_receiver] =
      runtime::bounded_channel<domain::Release>(kUpdateChannelCapacity);
  auto in_flight = ports.in_flight ? ports.in_flight : process_in_flight();

  auto agent = std::make_shared<Agent>(std::move(report_sender), std::move(update_sender));
  agent->agent_settings = settings;
  agent->job_processing = std::make_shared<ProcessJob>(
      ProcessJob{ports.queue, ports.outputs, ports.api, ports.clock, tracker, control, recorder,
                 registry, shutdown, settings.retry_delay, settings.pause_idle_wait, in_flight});
  agent->service_ports = ServicePorts{ports.clock, ports.queue,   ports.history, ports.api,
                                      ports.ws,    ports.updater, control,       registry};
  agent->job_reception = ReceiveJob{ports.queue, control, ports.clock};
  agent->job_cancellation = CancelJob{ports.queue, tracker, recorder, in_flight};
  agent->queue_snapshot = QueueSnapshot{ports.queue, tracker};
  agent->report_cleanup = ports.queue;
  agent->replay_store = ports.queue;
  agent->update_control = UpdateControl{ports.updater, control};
  agent->shutdown = shutdown;
  agent->check_updates_now = std::make_shared<runtime::Notify>();
  agent->rescan_signal = std::make_shared<runtime::Notify>();
  agent->channels_slot = std::make_shared<std::pair<std::mutex, std::optional<AgentChannels>>>();
  agent->channels_slot->second.emplace(
      AgentChannels{std::move(report_receiver), std::move(update_receiver)});
  return {agent, agent->channels_slot};
}

boost::asio::awaitable<void> agent_run(std::shared_ptr<Agent> agent, AgentTasks tasks) {
  auto [job_sender, job_receiver] = runtime::unbounded_channel<domain::Job>();
  std::optional<AgentChannels> channels;
  {
    std::lock_guard lock(agent->channels_slot->first);
    channels.swap(agent->channels_slot->second);
  }
  if (!channels) co_return;

  auto executor = co_await boost::asio::this_coro::executor;
  auto& registry = agent->service_ports.printers;
  auto first_refresh = registry->refresh_printers();
  auto printers = co_await std::move(first_refresh);
  auto printer_watch = std::make_shared<PrinterWatch>(std::move(printers));
  auto printer_receiver = printer_watch->subscribe();

  std::vector<Task> started;
  if (tasks.updater) {
    started.push_back(spawn_task(executor, "updater",
                                 tasks.updater(agent, std::move(channels->update_receiver))));
  }
  started.push_back(
      spawn_task(executor, "worker",
                 run_worker(agent->job_processing, std::move(job_receiver), agent->report_sender)));
  started.push_back(spawn_task(
      executor, "scanner",
      run_scanner(registry, agent->service_ports.control, agent->agent_settings.scan_interval,
                  agent->rescan_signal, agent->shutdown, std::move(printer_watch))));

  // Replay: pending entries to the worker, finished ones to the reports.
  std::vector<domain::JobReport> finished;
  if (auto entries = agent->replay_store->list()) {
    for (auto& entry : *entries) {
      if (entry.outcome) {
        agent->job_processing->in_flight->forget(entry.job.id);
        finished.push_back(domain::job_report(entry.job.id, *entry.outcome));
        continue;
      }
      log::info(kReplayTarget, "reprocessando trabalho da fila",
                {{"job", entry.job.id}, {"attempts", entry.attempts}});
      (void)job_sender.try_send(std::move(entry.job));
    }
  }
  if (!finished.empty()) {
    started.push_back(spawn_task(executor, "replay",
                                 send_replayed_reports(std::move(finished), agent->report_sender)));
  }

  if (tasks.transport) {
    started.insert(started.begin(), spawn_task(executor, "transport",
                                               tasks.transport(agent, job_sender,
                                                               std::move(channels->report_receiver),
                                                               std::move(printer_receiver))));
  }
  channels.reset();

  auto stopped = agent->shutdown.cancelled();
  co_await std::move(stopped);
  log::info(kAgentTarget, "encerrando");

  // Transport, scanner, worker, updater (and the replay's reports) within one limit.
  const auto deadline = std::chrono::steady_clock::now() + agent->agent_settings.join_limit;
  for (const auto& task : started) {
    if (task.ended.is_cancelled()) continue;
    auto wait = runtime::sleep_until(deadline, task.ended);
    const bool timed_out = co_await std::move(wait);
    if (timed_out) break;
  }
}

std::vector<QueueEntryView> agent_queue_view(const Agent& agent) {
  return queue_view(agent.queue_snapshot);
}

runtime::CancelToken shutdown_token(const Agent& agent) { return agent.shutdown; }

void remove_reported_job(QueueStore& queue, const domain::JobReport& report) {
  if (std::holds_alternative<domain::report::Ack>(report)) return;
  const auto& job_id = domain::job_report_id(report);
  if (auto removed = queue.remove(job_id); !removed) {
    log::warn("ovra_application::agent", "falha ao remover da fila",
              {{"job", job_id}, {"error", removed.error().to_string()}});
  }
}

void mark_version_healthy(Agent& agent) {
  if (agent.health_marked.exchange(true)) return;
  if (auto marked = agent.update_control.updater->mark_healthy(); !marked) {
    log::warn(kAgentTarget, "falha ao gravar marca de saúde da versão",
              {{"error", marked.error().to_string()}});
  }
}

}  // namespace ovra::application
