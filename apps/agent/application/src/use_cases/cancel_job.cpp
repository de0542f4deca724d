/*
 * Cancels a job that is still pending. Under the tracker's serial section it turns away a job that
 * is current, still printing or already printed, then reads the queued entry, adds the id to the
 * tracker's canceled set and removes the entry. After leaving that section it writes a history
 * line and publishes a discarded or canceled event. `cancel_job` runs these steps shielded, and
 * `log_cancel_outcome` logs each outcome at its own level.
 */
#include "ovra/application/use_cases/cancel_job.hpp"

#include <optional>
#include <utility>

#include "ovra/application/control/events.hpp"
#include "ovra/application/ports/queue_store.hpp"
#include "ovra/application/use_cases/require.hpp"
#include "ovra/runtime/log.hpp"
#include "ovra/runtime/shield.hpp"

namespace ovra::application {

namespace {
constexpr std::string_view kTarget = "ovra_application::use_cases::cancel_job";
}

// Each dependency goes through `require`, labeled with the member it fills.
CancelJob::CancelJob(std::shared_ptr<QueueDisk> queue, std::shared_ptr<JobTracker> tracker,
                     std::shared_ptr<HistoryRecorder> recorder,
                     std::shared_ptr<InFlightPrints> in_flight)
    : queue_(require(std::move(queue), "CancelJob: queue")),
      tracker_(require(std::move(tracker), "CancelJob: tracker")),
      recorder_(require(std::move(recorder), "CancelJob: recorder")),
      in_flight_(require(std::move(in_flight), "CancelJob: in_flight")) {}

boost::asio::awaitable<CancelOutcome> CancelJob::cancel_job(std::string job_id,
                                                            domain::HistoryOutcome outcome) {
  // Marked canceled and removed, but not in the history, the job would vanish without a trace.
  return runtime::shielded(cancel_steps(std::move(job_id), outcome));
}

boost::asio::awaitable<CancelOutcome> CancelJob::cancel_steps(std::string job_id,
                                                              domain::HistoryOutcome outcome) {
  io_thread_.check();
  domain::QueuedJob stored;
  {
    // The serial section lasts until the closing brace, so these checks and the removal cannot
    // interleave with a job's start. The history write happens after it is released.
    auto serial = co_await tracker_->serial();
    if (tracker_->current_job_id() == job_id) co_return CancelOutcome::AlreadyPrinting;
    // Looked at before the store: such a print saves its outcome before it stops counting.
    if (in_flight_->running(job_id)) co_return CancelOutcome::AlreadyPrinting;
    // Printed, though its entry says pending (its outcome's save failed): the service heard
    // "done" and must not hear "canceled" too.
    if (in_flight_->printed(job_id)) co_return CancelOutcome::NotPending;
    auto get = queue_->run([job_id](QueueStore& store) { return store.get(job_id); });
    auto found = co_await std::move(get);
    // A read error, a missing entry, or an entry that already has an outcome all count as not
    // pending.
    if (!found || !*found || (*found)->outcome) co_return CancelOutcome::NotPending;
    stored = std::move(**found);
    // The id is added before the removal, so the job's later `begin_job` returns false even if the
    // removal fails below.
    tracker_->add_canceled(job_id);
    auto remove = queue_->run([job_id](QueueStore& store) { return store.remove(job_id); });
    // A failed removal is only logged; the job is still recorded and reported as discarded.
    if (auto removed = co_await std::move(remove); !removed) {
      log::warn(kTarget, "falha ao remover cancelado da fila",
                {{"job", job_id}, {"error", removed.error().to_string()}});
    }
  }
  // The history line keeps the stored attempt count and receipt time, stamped with the recorder's
  // current time.
  auto entry = domain::new_history_entry(stored.job, outcome, stored.attempts, stored.received_at,
                                         recorder_->now_rfc3339());
  const auto event =
      outcome == domain::HistoryOutcome::Discarded ? events::kJobDiscarded : events::kJobCanceled;
  auto record = recorder_->record_history(std::move(entry), event);
  co_await std::move(record);
  co_return CancelOutcome::Discarded;
}

void log_cancel_outcome(std::string_view job_id, CancelOutcome outcome) {
  switch (outcome) {
    case CancelOutcome::Discarded:
      log::info(kTarget, "trabalho cancelado e descartado da fila", {{"job", job_id}});
      return;
    case CancelOutcome::AlreadyPrinting:
      log::info(kTarget, "cancelamento ignorado: já está imprimindo", {{"job", job_id}});
      return;
    case CancelOutcome::NotPending:
      log::debug(kTarget, "cancelamento de trabalho que não está pendente", {{"job", job_id}});
      return;
  }
}

}  // namespace ovra::application
