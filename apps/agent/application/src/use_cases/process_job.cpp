#include "ovra/application/use_cases/process_job.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ovra/application/control/events.hpp"
#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/use_cases/require.hpp"
#include "ovra/domain/os_error.hpp"
#include "ovra/runtime/blocking.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/shield.hpp"
#include "ovra/runtime/task.hpp"

namespace ovra::application {

namespace {

constexpr std::string_view kTarget = "ovra_application::use_cases::process_job";

using boost::asio::experimental::awaitable_operators::operator||;

std::uint32_t next_attempt(std::uint32_t attempts) {
  return attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
}

boost::asio::awaitable<void> send_report(ReportSender& reports, domain::JobReport report) {
  // A closed channel means the transport has ended: the entry keeps its outcome for the replay.
  auto sent = reports.send(std::move(report));
  (void)co_await std::move(sent);
}

// The outputs may drop what settles a retry of the job once its outcome is saved. What they keep
// is only a retry's safeguard: its failure must not cost the job its history line and report.
boost::asio::awaitable<void> tell_outcome_saved(std::shared_ptr<PrintOutputs> outputs,
                                                domain::Job job, std::uint32_t attempt) {
  auto told = runtime::run_blocking(
      [outputs = std::move(outputs), printer = job.printer_system_name, id = job.id, attempt] {
        try {
          outputs->outcome_saved(printer, id);
        } catch (...) {
          log::warn(kTarget, "falha ao descartar o registro de liberação do trabalho",
                    {{"id", id},
                     {"printer", printer},
                     {"attempt", attempt},
                     {"error", runtime::describe(std::current_exception())}});
        }
      });
  co_await std::move(told);
}

// Finished jobs waiting for their history line and report; the worker waits when it is full.
constexpr std::size_t kFinishedBacklog = 64;

}  // namespace

// Marks a job as printing across passes until its outcome is saved, and the attempt as under
// way until the mark goes (after its history line and report); also when a coroutine holding it
// is destroyed before it resumes.
class ProcessJob::InFlightMark {
 public:
  InFlightMark(std::shared_ptr<InFlightPrints> prints, std::string job_id)
      : prints_(std::move(prints)), job_id_(std::move(job_id)) {
    prints_->enter();
    prints_->begin(job_id_);
  }
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;
  ~InFlightMark() {
    if (!ended_) prints_->end(job_id_, false);
    if (!recorded_) prints_->recorded(job_id_);
    prints_->leave();
    recorded_signal_.cancel();
  }

  // After the save: `unreported` when the pass ended meanwhile.
  void end(bool unreported) {
    ended_ = true;
    prints_->end(job_id_, unreported);
  }

  // After the history line is written and its event published.
  void recorded() {
    recorded_ = true;
    prints_->recorded(job_id_);
    recorded_signal_.cancel();
  }

  // Cancelled by recorded(), or when the mark goes without it: the next job's start waits for
  // it, but never for a recording that will not come.
  runtime::CancelToken recorded_signal() const { return recorded_signal_; }

 private:
  std::shared_ptr<InFlightPrints> prints_;
  std::string job_id_;
  bool ended_ = false;
  bool recorded_ = false;
  runtime::CancelToken recorded_signal_;
};

struct ProcessJob::Ahead {
  domain::Job job;
  // Set when the take ended with the job taken; left empty, the worker takes the job itself.
  std::optional<Taken> taken;
  runtime::CancelToken done;  // cancelled once the take has ended
};

ProcessJob::ProcessJob(std::shared_ptr<QueueDisk> queue, std::shared_ptr<PrintOutputs> outputs,
                       std::shared_ptr<ApiClient> api, std::shared_ptr<Clock> clock,
                       std::shared_ptr<JobTracker> tracker, std::shared_ptr<Control> control,
                       std::shared_ptr<HistoryRecorder> recorder,
                       std::shared_ptr<PrinterRegistry> printers,
                       std::shared_ptr<InFlightPrints> in_flight, runtime::CancelToken shutdown,
                       WorkerTiming timing)
    : queue_(require(std::move(queue), "ProcessJob: queue")),
      outputs_(require(std::move(outputs), "ProcessJob: outputs")),
      api_(require(std::move(api), "ProcessJob: api")),
      clock_(require(std::move(clock), "ProcessJob: clock")),
      tracker_(require(std::move(tracker), "ProcessJob: tracker")),
      control_(require(std::move(control), "ProcessJob: control")),
      recorder_(require(std::move(recorder), "ProcessJob: recorder")),
      printers_(require(std::move(printers), "ProcessJob: printers")),
      in_flight_(require(std::move(in_flight), "ProcessJob: in_flight")),
      shutdown_(std::move(shutdown)),
      timing_(timing) {}

// Printer lookup, output choice, download and print of one attempt; what was readied ahead
// serves it where it still fits.
boost::asio::awaitable<ProcessJob::PrintResult> ProcessJob::attempt_print(domain::Job job,
                                                                          Readied readied) {
  auto printer = co_await printers_->lookup_printer(job.printer_system_name);
  if (!printer) {
    co_return std::unexpected(
        domain::PrintError{domain::ErrorCode::PrinterOffline,
                           "impressora " + job.printer_system_name + " não encontrada"});
  }
  std::expected<std::unique_ptr<PrintSink>, domain::PrintError> sink;
  if (readied.sink && readied.printer == *printer) {
    sink = std::move(readied.sink);
  } else {
    sink = outputs_->output_for(*printer, job.format, job.id);
  }
  if (!sink) co_return std::unexpected(std::move(sink.error()));
  std::optional<Content> content = std::move(readied.content);
  if (!content) {
    content = co_await api_->download(job.content_url, shutdown_);
    if (log::enabled(log::Level::debug, kTarget) && *content) {
      log::debug(kTarget, "conteúdo baixado", {{"job", job.id}, {"bytes", (*content)->size()}});
    }
  }
  // A download cut short by a stop or a restart says nothing about the job: no attempt is
  // counted, and the next pass starts it afresh. Nor does a print begin once the stop came.
  if (shutdown_.is_cancelled()) co_return std::nullopt;
  if (!*content) co_return std::unexpected(std::move(content->error()));

  const auto copies = job.copies;
  try {
    auto print = runtime::run_blocking([sink = std::move(*sink), data = std::move(**content),
                                        copies]() mutable { return sink->print(data, copies); });
    co_return co_await std::move(print);
  } catch (const std::exception& error) {
    co_return std::unexpected(
        domain::PrintError{domain::ErrorCode::SpoolerError,
                           "tarefa de impressão abortada: " + domain::exception_text(error)});
  } catch (...) {
    co_return std::unexpected(domain::PrintError{domain::ErrorCode::SpoolerError,
                                                 "tarefa de impressão abortada: desconhecido"});
  }
}

boost::asio::awaitable<std::optional<ProcessJob::Taken>> ProcessJob::take(domain::Job job,
                                                                          bool ahead) {
  io_thread_.check();
  if (log::enabled(log::Level::debug, kTarget)) {
    log::debug(kTarget, "trabalho tomado pelo worker", {{"job", job.id}});
  }
  // A print of this job that an earlier pass left running ends (and saves) first; its outcome
  // may have been saved after this pass's replay listed the entry as pending.
  auto earlier = in_flight_->wait_ended(job.id, shutdown_);
  const bool saved_by_earlier_pass = co_await std::move(earlier);
  if (shutdown_.is_cancelled()) co_return std::nullopt;

  std::expected<std::optional<domain::QueuedJob>, domain::IoError> stored;
  if (ahead) {
    auto read = queue_->read_beside(job.id);
    stored = co_await std::move(read);
  } else {
    auto get = queue_->run([id = job.id](QueueStore& store) { return store.get(id); });
    stored = co_await std::move(get);
  }
  Taken taken{std::move(job), saved_by_earlier_pass, std::nullopt, {}};
  if (stored && *stored) taken.stored = std::move(**stored);
  if (!ahead || (taken.stored && taken.stored->outcome) || in_flight_->printed(taken.job.id)) {
    co_return taken;
  }
  auto download = api_->download(taken.job.content_url, shutdown_);
  auto& content = taken.readied.content;
  content = co_await std::move(download);
  if (!*content || shutdown_.is_cancelled()) co_return taken;
  if (log::enabled(log::Level::debug, kTarget)) {
    log::debug(kTarget, "conteúdo baixado", {{"job", taken.job.id}, {"bytes", (*content)->size()}});
  }
  // The printer as the cached list has it (no listing is started here), and its connection
  // made, sending nothing: the attempt looks the printer up again and uses the sink only when
  // it is still the same printer.
  auto printer = find_printer(printers_->cached_printers(), taken.job.printer_system_name);
  if (!printer) co_return taken;
  auto sink = outputs_->output_for(*printer, taken.job.format, taken.job.id);
  if (!sink) co_return taken;
  auto connect = runtime::run_blocking([sink = std::move(*sink)]() mutable {
    sink->connect_ahead();
    return std::move(sink);
  });
  taken.readied.sink = co_await std::move(connect);
  taken.readied.printer = std::move(printer);
  co_return taken;
}

boost::asio::awaitable<void> ProcessJob::take_ahead(std::shared_ptr<ProcessJob> self,
                                                    std::shared_ptr<Ahead> ahead) {
  // Whatever happens here, the worker is woken; without a result it takes the job itself.
  struct Done {
    runtime::CancelToken token;
    ~Done() { token.cancel(); }
  } done{ahead->done};
  try {
    auto take = self->take(ahead->job, true);
    ahead->taken = co_await std::move(take);
  } catch (...) {
    log::warn(kTarget, "falha ao preparar o próximo trabalho",
              {{"job", ahead->job.id}, {"error", runtime::describe(std::current_exception())}});
    ahead->taken.reset();
  }
}

boost::asio::awaitable<void> ProcessJob::process_job(domain::Job job, ReportSender reports) {
  auto take = this->take(std::move(job), false);
  auto taken = co_await std::move(take);
  if (!taken) co_return;
  auto run = run_job(std::move(*taken), std::move(reports), std::nullopt);
  (void)co_await std::move(run);
}

boost::asio::awaitable<ProcessJob::JobEnd> ProcessJob::run_job(Taken taken, ReportSender reports,
                                                               std::optional<Handoff> handoff) {
  io_thread_.check();
  const domain::Job& job = taken.job;
  const bool was_stored = taken.stored.has_value();
  domain::QueuedJob entry;
  if (taken.stored) {
    if (taken.stored->outcome) {
      // Finished: only its report is outstanding. The replay or the worker that finished it
      // has sent it, unless an earlier pass saved it after its own transport had gone.
      if (taken.saved_by_earlier_pass) {
        co_await send_report(reports, domain::job_report(job.id, *taken.stored->outcome));
      }
      co_return JobEnd{};
    }
    entry = std::move(*taken.stored);
  } else {
    entry = domain::QueuedJob{job, 0, clock_->now_rfc3339(), std::nullopt};
  }
  // Asked after an earlier pass's print of the job has ended, which marks it when its save
  // failed.
  if (in_flight_->printed(job.id)) {
    auto settle = settle_printed(std::move(entry), std::move(reports));
    co_await std::move(settle);
    co_return JobEnd{};
  }

  // What was readied ahead serves the first attempt only: a retry starts afresh.
  Readied readied = std::move(taken.readied);
  for (bool first = true;; first = false) {
    if (shutdown_.is_cancelled()) co_return JobEnd{};
    // A print whose outcome is not saved is printed again; a job left current blocks cancels.
    auto attempt = runtime::shielded(
        run_attempt(job, std::move(entry), std::move(readied), reports, handoff, first));
    readied = {};
    auto end = co_await std::move(attempt);
    if (end.held) {
      if (!was_stored) co_return JobEnd{Taken{job, taken.saved_by_earlier_pass, {}, {}}, {}};
      co_return JobEnd{Taken{job, taken.saved_by_earlier_pass, std::move(end.entry), {}}, {}};
    }
    if (!end.retry) co_return JobEnd{std::nullopt, std::move(end.recorded)};
    entry = std::move(end.entry);

    control_->emit_event(events::kJobRetrying,
                         events::job_retrying(job.id, entry.attempts, *end.last_error));
    auto delay = runtime::sleep_for(timing_.retry_delay, shutdown_);
    auto retry = control_->retry_requested();
    auto woke = co_await (std::move(delay) || std::move(retry));
    if (shutdown_.is_cancelled()) co_return JobEnd{};
    (void)woke;
  }
}

// One attempt, from taking the job as current to its saved outcome, then recorded and
// reported here or handed to `finished` for that (or its removal when it was canceled first).
boost::asio::awaitable<ProcessJob::AttemptEnd> ProcessJob::run_attempt(
    domain::Job job, domain::QueuedJob entry, Readied readied, ReportSender reports,
    std::optional<Handoff> handoff, bool first) {
  const bool from_worker = handoff.has_value() && first;
  if (from_worker && handoff->previous_recorded) {
    // The previous job's end goes out before this one's start.
    co_await handoff->previous_recorded->cancelled();
  }
  bool began = false;
  {
    auto serial = co_await tracker_->serial();
    // Looked at after the last wait before the start: a pause or a stop that came while the job
    // was readied, or while it waited here, holds it.
    if (from_worker && shutdown_.is_cancelled()) co_return AttemptEnd{};
    if (from_worker && control_->is_paused()) {
      co_return AttemptEnd{false, true, std::move(entry), std::nullopt, std::nullopt};
    }
    began = tracker_->begin_job(job.id);
  }
  if (!began) {
    auto remove = queue_->run([id = job.id](QueueStore& store) { return store.remove(id); });
    (void)co_await std::move(remove);
    log::info(kTarget, "trabalho cancelado antes de imprimir", {{"job", job.id}});
    co_return AttemptEnd{};
  }
  control_->set_current_job(job.id);
  const auto attempt = next_attempt(entry.attempts);
  control_->emit_event(events::kJobStarted, events::job_started(job, attempt));

  // From here the attempt runs to its end even when the pass ends meanwhile.
  auto in_flight = std::make_shared<InFlightMark>(in_flight_, job.id);
  auto attempt_op = attempt_print(job, std::move(readied));
  auto printed = co_await std::move(attempt_op);
  if (!printed) {
    // Nothing was printed and the entry stays as it was: it is no one's current job any more.
    log::info(kTarget, "tentativa interrompida pelo encerramento antes da impressão; não contada",
              {{"id", job.id}, {"printer", job.printer_system_name}, {"attempt", attempt}});
    tracker_->finish_current_job();
    control_->set_current_job(std::nullopt);
    co_return AttemptEnd{};
  }
  auto& result = *printed;
  std::optional<domain::PrintError> last_error;
  if (result) {
    domain::mark_done(entry);
    log::info(kTarget, "impresso",
              {{"id", job.id}, {"printer", job.printer_system_name}, {"attempt", attempt}});
  } else {
    log::warn(kTarget, "falha ao imprimir",
              {{"id", job.id},
               {"printer", job.printer_system_name},
               {"attempt", attempt},
               {"error", result.error().to_string()},
               {"retryable", domain::is_retryable(result.error().code)}});
    last_error = result.error();
    domain::mark_failed(entry, std::move(result.error()));
  }
  // The next job may be taken while this outcome is written; none of it is printed before.
  if (entry.outcome && handoff && handoff->on_final) handoff->on_final(job.id);
  // The outcome is on disk before anyone hears of it.
  auto save = queue_->save_attempt(entry);
  bool saved = false;
  if (auto written = co_await std::move(save); !written) {
    log::error(kTarget, "falha ao gravar fila",
               {{"id", job.id},
                {"printer", job.printer_system_name},
                {"attempt", attempt},
                {"error", written.error().to_string()}});
    // Its entry still says pending: the mark keeps every later pass from printing it again.
    if (result) in_flight_->mark_printed(job.id);
  } else {
    saved = true;
    if (entry.outcome && log::enabled(log::Level::debug, kTarget)) {
      log::debug(kTarget, "resultado gravado", {{"job", job.id}});
    }
  }
  // The job stays current until its outcome is saved, so a cancel cannot slip in between.
  in_flight->end(shutdown_.is_cancelled());
  tracker_->finish_current_job();
  control_->set_current_job(std::nullopt);

  if (entry.outcome) {
    auto recorded = in_flight->recorded_signal();
    Finished done{std::move(entry), std::move(in_flight), saved, attempt};
    if (handoff && !handoff->finished.is_closed()) {
      // Handed on: the worker takes up the next job while this one's history line and report
      // are written, in job order.
      auto handing = handoff->finished.send(std::move(done));
      (void)co_await std::move(handing);
      co_return AttemptEnd{false, false, {}, std::nullopt, std::move(recorded)};
    }
    auto finish = this->finish(std::move(done), std::move(reports));
    co_await std::move(finish);
    co_return AttemptEnd{};
  }
  co_return AttemptEnd{true, false, std::move(entry), std::move(last_error), std::nullopt};
}

// A job that printed once while its entry says pending: saved as done and reported again (the
// service may hear twice, never not at all), never printed a second time. Its history line was
// written when it printed.
boost::asio::awaitable<void> ProcessJob::settle_printed(domain::QueuedJob entry,
                                                        ReportSender reports) {
  log::info(kTarget, "trabalho já impresso; não será impresso de novo", {{"job", entry.job.id}});
  domain::mark_done(entry);
  // On the queue's main lane, in order with the report cleanups and cancels of the job.
  auto save = queue_->run([entry](QueueStore& store) { return store.save(entry); });
  if (auto written = co_await std::move(save); !written) {
    log::error(kTarget, "falha ao gravar fila",
               {{"id", entry.job.id}, {"error", written.error().to_string()}});
  } else {
    auto settled = tell_outcome_saved(outputs_, entry.job, entry.attempts);
    co_await std::move(settled);
  }
  co_await send_report(reports, domain::job_report(entry.job.id, *entry.outcome));
}

boost::asio::awaitable<void> ProcessJob::finish(Finished finished, ReportSender reports) {
  const domain::QueuedJob& entry = finished.entry;
  if (finished.saved) {
    // Only now may the outputs drop what settles a retry: until the outcome is on disk, a
    // restart prints the job again.
    auto settled = tell_outcome_saved(outputs_, entry.job, finished.attempt);
    co_await std::move(settled);
  }
  auto record = recorder_->record_result(entry, *entry.outcome);
  co_await std::move(record);
  finished.in_flight->recorded();
  if (log::enabled(log::Level::debug, kTarget)) {
    log::debug(kTarget, "histórico gravado", {{"job", entry.job.id}});
  }
  co_await send_report(reports, domain::job_report(entry.job.id, *entry.outcome));
}

boost::asio::awaitable<void> ProcessJob::run_finisher(std::shared_ptr<ProcessJob> self,
                                                      runtime::Receiver<Finished> finished,
                                                      ReportSender reports) {
  for (;;) {
    auto next = finished.recv();
    auto done = co_await std::move(next);
    if (!done) co_return;  // the worker has ended and everything it handed on is out
    auto finish = runtime::shielded(self->finish(std::move(*done), reports));
    co_await std::move(finish);
  }
}

boost::asio::awaitable<void> ProcessJob::run_worker(std::shared_ptr<ProcessJob> self,
                                                    JobReceiver jobs, ReportSender reports) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [finished, to_finish] = runtime::bounded_channel<Finished>(kFinishedBacklog);
  auto finisher =
      runtime::spawn(executor, run_finisher(self, std::move(to_finish), reports), "worker: fim");
  std::exception_ptr failure;
  try {
    auto loop = worker_loop(self, std::move(jobs), std::move(reports), std::move(finished));
    co_await std::move(loop);
  } catch (...) {
    failure = std::current_exception();
  }
  // The loop's sender is gone with it: the finisher writes what it was handed, then ends. Also
  // on shutdown the last jobs' history lines and reports go out, as their attempts' did before.
  auto joined = runtime::shielded(finisher.join());
  co_await std::move(joined);
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> ProcessJob::worker_loop(std::shared_ptr<ProcessJob> self,
                                                     JobReceiver jobs, ReportSender reports,
                                                     FinishedSender finished) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto pause = self->control_->watch_control();
  std::deque<domain::Job> pending_jobs;
  bool channel_open = true;
  // Take what has arrived without waiting, so arrival order is kept in pending_jobs.
  const auto take_arrived = [&] {
    while (channel_open) {
      auto job = jobs.try_recv();
      if (job) {
        pending_jobs.push_back(std::move(*job));
      } else {
        channel_open = job.error() != runtime::TryRecvError::Closed;
        break;
      }
    }
  };
  std::shared_ptr<Ahead> ahead;
  // The recording of the last job handed on, which the next job's start waits for.
  std::optional<runtime::CancelToken> last_recorded;
  // The next pending job is taken while `job_id`'s outcome is written, unless it is that same
  // job again (its entry is being written).
  const OnFinal take_next = [&](const std::string& job_id) {
    take_arrived();
    if (ahead || pending_jobs.empty() || pending_jobs.front().id == job_id) return;
    ahead = std::make_shared<Ahead>();
    ahead->job = std::move(pending_jobs.front());
    pending_jobs.pop_front();
    (void)runtime::spawn(executor, take_ahead(self, ahead), "worker: próximo");
  };
  for (;;) {
    if (self->shutdown_.is_cancelled()) co_return;
    auto expire = self->control_->expire_pause();
    co_await std::move(expire);
    take_arrived();
    if (!self->control_->is_paused() && (ahead || !pending_jobs.empty())) {
      std::optional<Taken> taken;
      if (ahead) {
        co_await ahead->done.cancelled();
        taken = std::move(ahead->taken);
        if (!taken) {
          auto take = self->take(std::move(ahead->job), false);
          taken = co_await std::move(take);
        }
        ahead.reset();
      } else {
        auto job = std::move(pending_jobs.front());
        pending_jobs.pop_front();
        auto take = self->take(std::move(job), false);
        taken = co_await std::move(take);
      }
      if (!taken) continue;  // stopped: seen at the top
      auto run =
          self->run_job(std::move(*taken), reports, Handoff{finished, take_next, last_recorded});
      auto end = co_await std::move(run);
      if (end.recorded) last_recorded = std::move(end.recorded);
      if (end.held) {
        // Paused before it began: it waits, first in line, for the resume.
        ahead = std::make_shared<Ahead>();
        ahead->job = end.held->job;
        ahead->taken = std::move(end.held);
        ahead->done.cancel();
      }
      continue;
    }
    if (!channel_open) co_return;

    // A job taken ahead keeps neither its content nor a connection through a pause.
    if (ahead && ahead->done.is_cancelled() && ahead->taken) ahead->taken->readied = {};

    // Paused, or nothing to do: wait for shutdown, a job, a pause change or the pause's end.
    auto wait = self->timing_.pause_idle_wait;
    if (auto left = domain::pause_remaining_secs(self->control_->pause_state(),
                                                 self->control_->control_now())) {
      // Bounded by the idle wait (and so safe to convert): the pause is looked at again on
      // every wake-up anyway.
      if (*left < std::chrono::duration_cast<std::chrono::seconds>(wait)) {
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
      }
    }
    const bool paused = self->control_->is_paused();
    auto stopped = self->shutdown_.cancelled();
    auto arrived = jobs.ready();
    auto changed = pause.changed();
    if (paused) {
      auto elapsed = runtime::sleep_for(wait, self->shutdown_);
      if (ahead && !ahead->done.is_cancelled()) {
        // Woken when the take ahead ends too, to drop its content.
        auto taken_ahead = ahead->done.cancelled();
        (void)co_await (std::move(stopped) || std::move(arrived) || std::move(changed) ||
                        std::move(elapsed) || std::move(taken_ahead));
      } else {
        (void)co_await (std::move(stopped) || std::move(arrived) || std::move(changed) ||
                        std::move(elapsed));
      }
    } else {
      (void)co_await (std::move(stopped) || std::move(arrived) || std::move(changed));
    }
  }
}

}  // namespace ovra::application
