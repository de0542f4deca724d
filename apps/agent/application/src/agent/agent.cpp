#include "ovra/application/agent/agent.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "ovra/application/use_cases/require.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/shield.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::application {

namespace {

constexpr std::string_view kAgentTarget = "ovra_application::agent";
constexpr std::string_view kReplayTarget = "ovra_application::use_cases::replay_queue";

// Finished entries reach the transport from their own task, so the replay never waits on a
// report channel that only the transport (started after the replay) drains.
boost::asio::awaitable<void> send_replayed_reports(std::vector<domain::JobReport> reports,
                                                   ReportSender sender) {
  for (auto& report : reports) {
    auto sent = sender.send(std::move(report));
    if (!co_await std::move(sent)) co_return;  // the transport has ended
  }
}

// Joins `tasks` one after another, all within `deadline`; stops at the first that times out.
boost::asio::awaitable<void> join_in_order(std::vector<runtime::TaskHandle> tasks,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::shared_ptr<runtime::TimeSource> time) {
  for (auto& task : tasks) {
    auto join = task.join_until(deadline, time);
    if (co_await std::move(join) == runtime::JoinStatus::TimedOut) co_return;
  }
}

// The removals of delivered reports that still wait on a flush end with their pass too: the next
// pass's replay would find those entries and report their jobs a second time.
boost::asio::awaitable<void> join_then_settle(std::vector<runtime::TaskHandle> tasks,
                                              std::shared_ptr<ReportCleanup> cleanup,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::shared_ptr<runtime::TimeSource> time) {
  auto joins = join_in_order(std::move(tasks), deadline, time);
  co_await std::move(joins);
  auto settling = cleanup->settle_until(deadline, std::move(time));
  if (!co_await std::move(settling)) {
    log::warn(kAgentTarget, "remoção de trabalhos já relatados segue após o encerramento");
  }
}

// A task that ends by an exception ends the pass with it (the run loop starts the next one)
// instead of leaving the agent to run on without it; the exception goes on to the task's handle.
boost::asio::awaitable<void> ending_pass_on_failure(boost::asio::awaitable<void> task,
                                                    std::shared_ptr<std::atomic<bool>> failed,
                                                    runtime::CancelToken pass) {
  try {
    co_await std::move(task);
  } catch (...) {
    failed->store(true);
    pass.cancel();
    throw;
  }
}

}  // namespace

Agent::Agent(AgentSettings settings, runtime::CancelToken shutdown,
             std::shared_ptr<Control> control, std::shared_ptr<PrinterRegistry> printers,
             std::shared_ptr<ProcessJob> job_processing, std::shared_ptr<JobIntake> job_intake,
             std::shared_ptr<CancelJob> job_cancellation,
             std::shared_ptr<QueueSnapshot> queue_snapshot,
             std::shared_ptr<ReportCleanup> report_cleanup, std::shared_ptr<HealthMark> health_mark,
             std::shared_ptr<QueueDisk> replay_store, std::shared_ptr<HistoryDisk> history,
             std::shared_ptr<InFlightPrints> in_flight, std::shared_ptr<HistoryRecorder> recorder,
             AgentChannels channels, std::shared_ptr<runtime::TimeSource> time)
    : settings_(std::move(settings)),
      shutdown_(std::move(shutdown)),
      control_(require(std::move(control), "Agent: control")),
      printers_(require(std::move(printers), "Agent: printers")),
      job_processing_(require(std::move(job_processing), "Agent: job_processing")),
      job_intake_(require(std::move(job_intake), "Agent: job_intake")),
      job_cancellation_(require(std::move(job_cancellation), "Agent: job_cancellation")),
      queue_snapshot_(require(std::move(queue_snapshot), "Agent: queue_snapshot")),
      report_cleanup_(require(std::move(report_cleanup), "Agent: report_cleanup")),
      health_mark_(require(std::move(health_mark), "Agent: health_mark")),
      replay_store_(require(std::move(replay_store), "Agent: replay_store")),
      history_(require(std::move(history), "Agent: history")),
      in_flight_(require(std::move(in_flight), "Agent: in_flight")),
      recorder_(require(std::move(recorder), "Agent: recorder")),
      time_(require(std::move(time), "Agent: time")),
      job_sender_(std::move(channels.job_sender)),
      report_sender_(std::move(channels.report_sender)),
      update_sender_(std::move(channels.update_sender)),
      receivers_(Receivers{std::move(channels.job_receiver), std::move(channels.report_receiver),
                           std::move(channels.update_receiver)}) {}

std::optional<Agent::Receivers> Agent::take_receivers() {
  std::optional<Receivers> taken;
  std::lock_guard lock(receivers_mutex_);
  taken.swap(receivers_);
  return taken;
}

// Pending entries go to the worker; the reports of finished ones are returned. A failing
// listing replays nothing: the entries stay on disk for the next pass.
boost::asio::awaitable<std::vector<domain::JobReport>> Agent::replay_queue() {
  std::vector<domain::JobReport> finished;
  // An insert of an earlier pass still under way is listed too: its job was not acknowledged,
  // and the service's next offer of it would be taken for a duplicate.
  // An entry whose delivered report an earlier pass is still removing is left out. The marks are
  // read before the entries: a mark ends only once its removal was tried, so an entry listed
  // without one was either never delivered or outlived a failed removal.
  auto list = replay_store_->run_after_inserts([in_flight = in_flight_](QueueStore& store) {
    const auto removing = in_flight->removals();
    auto listed = store.list();
    if (listed) {
      std::erase_if(*listed, [&](const domain::QueuedJob& entry) {
        return entry.outcome && removing.contains(entry.job.id);
      });
    }
    return listed;
  });
  auto entries = co_await std::move(list);
  if (!entries) co_return finished;
  std::vector<std::string> pending;
  for (const auto& entry : *entries) {
    if (!entry.outcome) pending.push_back(entry.job.id);
  }
  auto marking = mark_printed(std::move(pending));
  co_await std::move(marking);
  for (auto& entry : *entries) {
    if (entry.outcome) {
      // An attempt of an earlier pass in this process that saved this outcome writes its own
      // history line, however long after its pass; only an outcome left by a process that died
      // may lack one.
      const bool earlier_pass = in_flight_->recording(entry.job.id);
      const bool ended_unreported = in_flight_->forget(entry.job.id);
      finished.push_back(domain::job_report(entry.job.id, *entry.outcome));
      if (!earlier_pass && !ended_unreported) {
        const domain::Outcome outcome = *entry.outcome;
        auto record = recorder_->record_missing_result(std::move(entry), outcome);
        co_await std::move(record);
      }
      continue;
    }
    log::info(kReplayTarget, "reprocessando trabalho da fila",
              {{"job", entry.job.id}, {"attempts", entry.attempts}});
    (void)job_sender_.try_send(std::move(entry.job));
  }
  co_return finished;
}

// A pending job that the printed record knows printed once (its outcome's save failed in an
// earlier run) is marked, so the worker settles it without printing it again. All asked in one
// call.
boost::asio::awaitable<void> Agent::mark_printed(std::vector<std::string> pending) {
  if (pending.empty()) co_return;
  auto ask = history_->run([pending = std::move(pending)](HistoryStore& store)
                               -> std::expected<std::vector<std::string>, domain::IoError> {
    std::vector<std::string> printed;
    for (const auto& id : pending) {
      auto known = store.printed(id);
      if (!known) return std::unexpected(std::move(known.error()));
      if (*known) printed.push_back(id);
    }
    return printed;
  });
  auto printed = co_await std::move(ask);
  if (!printed) {
    log::warn(kReplayTarget,
              "histórico ilegível; fila reprocessada sem saber o que já foi impresso",
              {{"error", printed.error().to_string()}});
    co_return;
  }
  for (const auto& id : *printed) in_flight_->mark_printed(id);
}

boost::asio::awaitable<void> Agent::guarded(boost::asio::awaitable<void> task) const {
  return ending_pass_on_failure(std::move(task), task_failed_, shutdown_);
}

boost::asio::awaitable<std::expected<void, AlreadyRunning>> agent_run(std::shared_ptr<Agent> agent,
                                                                      AgentTasks tasks) {
  auto receivers = agent->take_receivers();
  if (!receivers) co_return std::unexpected(AlreadyRunning{});

  auto executor = co_await boost::asio::this_coro::executor;
  auto first_refresh = agent->printers_->refresh_printers();
  auto printers = co_await std::move(first_refresh);
  auto printer_watch = std::make_shared<PrinterWatch>(std::move(printers));
  auto printer_receiver = printer_watch->subscribe();

  // Joined in this order on the way out: transport, scanner, worker, updater, replay.
  std::optional<runtime::TaskHandle> updater;
  std::optional<runtime::TaskHandle> replayed_reports;
  std::optional<runtime::TaskHandle> transport;
  std::optional<runtime::TaskHandle> worker;
  std::optional<runtime::TaskHandle> scanner;
  std::exception_ptr failure;
  try {
    if (tasks.updater) {
      updater = runtime::spawn(
          executor, agent->guarded(tasks.updater(std::move(receivers->updates))), "updater");
    }
    worker = runtime::spawn(
        executor,
        agent->guarded(ProcessJob::run_worker(agent->job_processing_, std::move(receivers->jobs),
                                              agent->report_sender_)),
        "worker");
    scanner = runtime::spawn(
        executor,
        agent->guarded(run_scanner(agent->printers_, agent->control_,
                                   agent->settings_.scan_interval, agent->rescan_signal_,
                                   agent->shutdown_, std::move(printer_watch), agent->time_)),
        "scanner");

    auto replay = agent->replay_queue();
    auto finished = co_await std::move(replay);
    if (!finished.empty()) {
      replayed_reports = runtime::spawn(
          executor, send_replayed_reports(std::move(finished), agent->report_sender_), "replay");
    }

    if (tasks.transport) {
      transport = runtime::spawn(executor,
                                 agent->guarded(tasks.transport(std::move(receivers->reports),
                                                                std::move(printer_receiver))),
                                 "transport");
    }
    receivers.reset();

    auto stopped = agent->shutdown_.cancelled();
    co_await std::move(stopped);
    log::info(kAgentTarget, "encerrando");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A failed run leaves no task behind: they all watch the token, and the receivers this
    // run still holds go with it.
    log::error(kAgentTarget, "falha na execução do agente",
               {{"error", runtime::describe(failure)}});
    agent->shutdown_.cancel();
    receivers.reset();
  }

  // Transport, scanner, worker, updater (and the replay's reports), then the removals of
  // delivered reports, within one limit; a task
  // still running then is left to end on its own, as they all watch the token.
  std::vector<runtime::TaskHandle> started;
  for (auto* task : {&transport, &scanner, &worker, &updater, &replayed_reports}) {
    if (*task) started.push_back(std::move(**task));
  }
  auto joins =
      join_then_settle(std::move(started), agent->report_cleanup_,
                       agent->time_->steady_now() + agent->settings_.join_limit, agent->time_);
  // The caller's cancellation (which may be what failed the run) neither cuts the joins short
  // nor makes this wait for them throw: they run shielded from it, and the caller's cancellation
  // state is left as it was, so the caller still sees it at its next co_await.
  const bool throws_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  try {
    auto shielded_joins = runtime::shielded(std::move(joins));
    co_await std::move(shielded_joins);
  } catch (...) {
    log::error(kAgentTarget, "falha ao aguardar as tarefas",
               {{"error", runtime::describe(std::current_exception())}});
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  if (failure) std::rethrow_exception(failure);
  co_return std::expected<void, AlreadyRunning>{};
}

std::shared_ptr<Agent> build_agent(AgentPorts ports, AgentSettings settings,
                                   runtime::CancelToken shutdown,
                                   std::shared_ptr<InFlightPrints> in_flight,
                                   BlockingExecutor blocking) {
  AgentStores stores{
      std::make_shared<QueueDisk>(require(std::move(ports.queue), "build_agent: queue"), blocking),
      std::make_shared<HistoryDisk>(require(std::move(ports.history), "build_agent: history"),
                                    blocking),
      std::make_shared<PauseDisk>(require(std::move(ports.pause), "build_agent: pause"), blocking)};
  return build_agent(std::move(ports), std::move(stores), std::move(settings), std::move(shutdown),
                     std::move(in_flight));
}

namespace {

// The saved pause: read by the caller, or else here through the lane (the caller blocks).
std::shared_ptr<Agent> wire_agent(AgentPorts ports, AgentStores stores, AgentSettings settings,
                                  runtime::CancelToken shutdown,
                                  std::shared_ptr<InFlightPrints> in_flight,
                                  std::optional<std::optional<domain::Pause>> saved_pause) {
  auto clock = require(std::move(ports.clock), "build_agent: clock");
  auto time = require(std::move(ports.time), "build_agent: time");
  auto queue = require(std::move(stores.queue), "build_agent: queue");
  auto history = require(std::move(stores.history), "build_agent: history");
  auto pause = require(std::move(stores.pause), "build_agent: pause");
  auto control = saved_pause
                     ? std::make_shared<Control>(std::move(pause), clock, std::move(*saved_pause))
                     : std::make_shared<Control>(std::move(pause), clock);
  auto tracker = std::make_shared<JobTracker>();
  auto registry = std::make_shared<PrinterRegistry>(
      require(std::move(ports.printers), "build_agent: printers"));
  auto recorder = std::make_shared<HistoryRecorder>(history, control, clock);
  require(in_flight, "build_agent: in_flight");

  auto [job_sender, job_receiver] = runtime::unbounded_channel<domain::Job>();
  auto [report_sender, report_receiver] =
      runtime::bounded_channel<domain::JobReport>(kReportChannelCapacity);
  auto [update_sender, update_receiver] =
      runtime::bounded_channel<domain::Release>(kUpdateChannelCapacity);

  auto job_processing = std::make_shared<ProcessJob>(
      queue, std::move(ports.outputs), std::move(ports.api), clock, tracker, control, recorder,
      registry, in_flight, shutdown, WorkerTiming{settings.retry_delay, settings.pause_idle_wait});
  auto job_cancellation = std::make_shared<CancelJob>(queue, tracker, recorder, in_flight);
  auto report_cleanup = std::make_shared<ReportCleanup>(queue, history, in_flight);
  auto job_intake = std::make_shared<AgentJobIntake>(
      std::make_shared<ReceiveJob>(queue, history, control, clock, job_sender), job_cancellation,
      report_cleanup);
  auto health_mark =
      std::make_shared<HealthMark>(require(std::move(ports.updater), "build_agent: updater"));

  return std::make_shared<Agent>(
      std::move(settings), std::move(shutdown), control, std::move(registry),
      std::move(job_processing), std::move(job_intake), std::move(job_cancellation),
      std::make_shared<QueueSnapshot>(queue, tracker), std::move(report_cleanup),
      std::move(health_mark), queue, history, std::move(in_flight), std::move(recorder),
      AgentChannels{std::move(job_sender), std::move(job_receiver), std::move(report_sender),
                    std::move(report_receiver), std::move(update_sender),
                    std::move(update_receiver)},
      std::move(time));
}

}  // namespace

std::shared_ptr<Agent> build_agent(AgentPorts ports, AgentStores stores, AgentSettings settings,
                                   runtime::CancelToken shutdown,
                                   std::shared_ptr<InFlightPrints> in_flight) {
  return wire_agent(std::move(ports), std::move(stores), std::move(settings), std::move(shutdown),
                    std::move(in_flight), std::nullopt);
}

std::shared_ptr<Agent> build_agent(AgentPorts ports, AgentStores stores, AgentSettings settings,
                                   runtime::CancelToken shutdown,
                                   std::shared_ptr<InFlightPrints> in_flight,
                                   std::optional<domain::Pause> saved_pause) {
  return wire_agent(
      std::move(ports), std::move(stores), std::move(settings), std::move(shutdown),
      std::move(in_flight),
      std::optional<std::optional<domain::Pause>>(std::in_place, std::move(saved_pause)));
}

}  // namespace ovra::application
